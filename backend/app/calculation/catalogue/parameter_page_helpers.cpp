/*
 * Loads, locks and stores single parameters for the page handlers and builds the choice rows of
 * their forms. A change runs in a fixed order: parameter_before_change locks the record and keeps
 * its old state, the handler alters the returned copy, and saved_parameter stores it and commits.
 */
#include "app/calculation/catalogue/parameter_page_helpers.h"

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/parameter_queries.h"
#include "app/calculation/catalogue/standard_parameters.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/http_error.h"

namespace zelmo::calculation::parameter_pages {

using json = nlohmann::ordered_json;
using namespace zelmo::core;

namespace {

const std::string PARAMETER_NOT_FOUND = "Parameter nicht gefunden";

}  // namespace

std::string stripped(RequestContext& ctx, std::string_view name) {
    return std::string(strip_whitespace(ctx.params.text(name)));
}

std::string parameter_url(RecordId id) { return "/settings/parameters/" + std::to_string(id); }

// An id that does not exist and an id of another user end in the same 404, so the answer does not
// tell them apart.
CalculationParameter parameter_or_404(DbSession& db, const User& user, RecordId id) {
    auto found = owner_parameter(db, user.id, id);
    if (!found) throw HttpError(404, PARAMETER_NOT_FOUND);
    return std::move(*found);
}

CalculationParameter parameter_for_update_or_404(DbSession& db, const User& user, RecordId id) {
    auto found = load_owned_for_update<CalculationParameter>(db, user.id, id);
    if (!found) throw HttpError(404, PARAMETER_NOT_FOUND);
    return std::move(*found);
}

// The record is locked before the history entry is written, so no parallel change can slip in
// between the kept state and the new one. The field parameter_id must be present, as its value is
// used without a test.
CalculationParameter parameter_before_change(RequestContext& ctx, DbSession& db, const User& user,
                                             std::string_view before) {
    CalculationParameter parameter =
        parameter_for_update_or_404(db, user, *ctx.params.integer("parameter_id"));
    create_parameter_history_snapshot(db, user, std::string(before) + ": " + parameter.name,
                                      parameter);
    return parameter;
}

Response saved_parameter(DbSession& db, CalculationParameter& parameter) {
    save_record(db, parameter);
    // Committed before the redirect, so the editor's next request reads the stored state.
    db.commit();
    return Response::redirect(parameter_url(parameter.id));
}

json choices(std::span<const ChoiceEntry> table, std::string_view selected) {
    json rows = json::array();
    for (const auto& entry : table)
        rows.push_back({{"key", entry.key},
                        {"label", entry.label},
                        {"description", entry.description},
                        {"is_selected", entry.key == selected}});
    return rows;
}

json color_choices(std::string_view selected) {
    json rows = json::array();
    // COLORS and COLOR_NAMES are read by the same index, so both need the same order and a name
    // for each colour.
    for (std::size_t i = 0; i < COLORS.size(); ++i)
        rows.push_back({{"value", COLORS[i]},
                        {"name", COLOR_NAMES[i]},
                        {"is_selected", COLORS[i] == selected}});
    return rows;
}

json text_choices(const std::vector<std::string>& values, std::string_view selected) {
    json rows = json::array();
    for (const auto& value : values)
        rows.push_back({{"value", value}, {"is_selected", value == selected}});
    return rows;
}

}  // namespace zelmo::calculation::parameter_pages
