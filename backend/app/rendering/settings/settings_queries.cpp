/*
 * Fetches the text templates and PDF settings of one user. Each of the three conditions binds
 * owner_id, so another user's record gives the same empty answer as an id that does not exist. The
 * two single-template lookups build on each other: the active one only filters what the owned one
 * found.
 */
#include "app/rendering/settings/settings_queries.h"

#include "app/core/records/record_store.h"

namespace zelmo::rendering::settings {

namespace {

// The id breaks ties between templates with an equal created_at, so the list keeps one order from
// call to call.
constexpr std::string_view ACTIVE_NEWEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC";
constexpr std::string_view OWNER_RECORD = "id = :id AND owner_id = :owner_id";
constexpr std::string_view SETTINGS_LINKING_TEMPLATE =
    "owner_id = :owner_id AND quote_template_id = :template_id";

}  // namespace

std::vector<core::TextTemplate> text_template_rows(core::DbSession& session,
                                                   const core::User& user) {
    return core::find_records<core::TextTemplate>(session, ACTIVE_NEWEST_FIRST,
                                                  {{"owner_id", user.id}, {"active", true}});
}

std::optional<core::TextTemplate> owned_text_template(core::DbSession& session,
                                                      const core::User& user, core::RecordId id) {
    auto rows = core::find_records<core::TextTemplate>(session, OWNER_RECORD,
                                                       {{"id", id}, {"owner_id", user.id}});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<core::TextTemplate> active_text_template(core::DbSession& session,
                                                       const core::User& user, core::RecordId id) {
    auto found = owned_text_template(session, user, id);
    // An inactive template gives the same nullopt as a missing one; a caller that must tell them
    // apart needs owned_text_template.
    if (!found || !found->is_active) return std::nullopt;
    return found;
}

std::vector<core::PdfSettings> settings_linking_template(core::DbSession& session,
                                                         const core::User& user,
                                                         core::RecordId template_id) {
    return core::find_records<core::PdfSettings>(
        session, SETTINGS_LINKING_TEMPLATE, {{"owner_id", user.id}, {"template_id", template_id}});
}

}  // namespace zelmo::rendering::settings
