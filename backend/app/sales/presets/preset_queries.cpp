/*
 * Reads one owner's active presets through a fixed condition whose placeholders are filled in
 * order, the owner first and then the active flag.
 */
#include "app/sales/presets/preset_queries.h"

#include <string_view>

#include "app/core/records/record_store.h"

namespace zelmo::sales {

namespace {

// The id settles the order of presets with the same creation time.
constexpr std::string_view ACTIVE_PRESETS_NEWEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC";

}  // namespace

std::vector<core::DocumentPreset> document_preset_rows(core::DbSession& db,
                                                       const core::User& user) {
    return core::find_records<core::DocumentPreset>(db, ACTIVE_PRESETS_NEWEST_FIRST,
                                                    {user.id, true});
}

}  // namespace zelmo::sales
