#include "app/calculation/calculate/calculate_queries.h"

#include "app/core/records/record_store.h"

namespace zelmo::calculation {

using namespace zelmo::core;

namespace {

constexpr const char* ACTIVE_PRESETS_NEWEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC";
constexpr const char* OWNER_QUOTE_WITH_ID = "owner_id = :owner_id AND id = :id";

}  // namespace

std::vector<DocumentPreset> active_document_presets(DbSession& session, RecordId owner) {
    return find_records<DocumentPreset>(session, ACTIVE_PRESETS_NEWEST_FIRST, {owner, true});
}

std::optional<Quote> owner_quote(DbSession& session, RecordId owner, RecordId id) {
    auto found = find_records<Quote>(session, OWNER_QUOTE_WITH_ID, {owner, id});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

}  // namespace zelmo::calculation
