/*
 * Serves the settings page of a user's subparameter presets and the form posts that create, change
 * and delete them. A post reads its form into one JSON value, stores it through save_record,
 * commits and redirects to the page, which then reads the rows afresh. Deleting only clears
 * is_active, so the row stays in the table and merely drops out of the active list. The bindings
 * at the end tie each handler to its route name and to the form fields it relies on.
 */
#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/catalogue_pages.h"
#include "app/calculation/catalogue/parameter_queries.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation {

using json = nlohmann::ordered_json;
using namespace zelmo::core;

namespace {

// Changes of presets write no history entry: a parameter's rows never refer back to one.
const std::string PRESETS_PAGE = "/settings/subparameters";

// A handler that calls this must be bound with preset_form_params(), because the number() results
// are dereferenced without a check. Callers take an empty result as nothing to save.
json posted_preset(RequestContext& ctx) {
    return clean_subparameter_preset(
        json(ctx.params.text("name")), json(*ctx.params.number("width")),
        json(*ctx.params.number("height")), json(*ctx.params.number("depth")),
        json(*ctx.params.number("multiplier")), json(ctx.params.text("unit")));
}

Response subparameter_presets_page(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    json rows = json::array();
    for (const auto& preset : active_subparameter_presets(db, user.id)) {
        // A stored value without a unit is shown as cm, the same default the form declares.
        const std::string unit = value_text(preset.value.value("unit", json("cm")));
        json units = json::array();
        // Each row needs its own option list because the selected unit differs per preset. A
        // stored unit that is not in DIMENSION_UNITS leaves every option unselected.
        for (const auto& [key, factor] : DIMENSION_UNITS)
            units.push_back({{"value", key}, {"is_selected", key == unit}});
        rows.push_back(
            {{"id", preset.id},
             {"name", preset.name()},
             {"width", value_text(preset.value.value("width", json(0)))},
             {"height", value_text(preset.value.value("height", json(0)))},
             {"depth", value_text(preset.value.value("depth", json(0)))},
             {"multiplier", value_text(preset.value.value("multiplier", json(1)))},
             {"units", std::move(units)},
             {"update_url", PRESETS_PAGE + "/" + std::to_string(preset.id)},
             {"delete_url", PRESETS_PAGE + "/" + std::to_string(preset.id) + "/delete"}});
    }
    // This list belongs to no stored preset, so cm is marked in it.
    json units = json::array();
    for (const auto& [key, factor] : DIMENSION_UNITS)
        units.push_back({{"value", key}, {"is_selected", key == "cm"}});
    // The order of the entries matters: has_presets is worked out before rows is moved into
    // presets, and swapping the two would test a list already moved from.
    json view = {{"page_title", "Unterparameter-Vorlagen"},
                 {"user", user_view(user)},
                 {"has_presets", !rows.empty()},
                 {"presets", std::move(rows)},
                 {"dimension_units", std::move(units)}};
    return page_response(ctx, "subparameter_presets.html", view);
}

Response create_subparameter_preset(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    json value = posted_preset(ctx);
    // An empty value writes nothing and still ends in the redirect, so the user gets no error from
    // here.
    if (!value.empty()) {
        CalculationSubparameterPreset preset;
        preset.owner_id = user.id;
        preset.value = std::move(value);
        save_record(db, preset);
        db.commit();
    }
    return Response::redirect(PRESETS_PAGE);
}

// The user's subparameter preset, locked until the commit.
std::optional<CalculationSubparameterPreset> locked_preset(DbSession& db, const User& user,
                                                           RecordId id, bool active_only) {
    // The row is locked before is_active is tested, so the answer still holds when the caller
    // writes. Updates ask for active presets only, while deletion also accepts one that is already
    // inactive.
    auto found = load_owned_for_update<CalculationSubparameterPreset>(db, user.id, id);
    if (!found || (active_only && !found->is_active)) return std::nullopt;
    return found;
}

Response update_subparameter_preset(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    auto preset = locked_preset(db, user, *ctx.params.integer("preset_id"), true);
    // A missing or inactive preset ends here, before the form values are looked at, so an update
    // can't bring a deleted preset back.
    if (!preset) throw HttpError(404, "Unterparameter-Vorlage nicht gefunden");
    json value = posted_preset(ctx);
    if (!value.empty()) {
        preset->value = std::move(value);
        save_record(db, *preset);
        db.commit();
    }
    return Response::redirect(PRESETS_PAGE);
}

Response delete_subparameter_preset(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    // Repeating a delete is harmless: an inactive preset is saved as inactive again, and an id
    // that isn't found just redirects instead of answering 404.
    if (auto preset = locked_preset(db, user, *ctx.params.integer("preset_id"), false)) {
        preset->is_active = false;
        save_record(db, *preset);
        db.commit();
    }
    return Response::redirect(PRESETS_PAGE);
}

Response delete_all_subparameter_presets(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    auto presets = active_subparameter_presets(db, user.id);
    for (auto& preset : presets) {
        preset.is_active = false;
        save_record(db, preset);
    }
    // One commit after the loop covers all the rows; with no active presets there is nothing to
    // commit.
    if (!presets.empty()) db.commit();
    return Response::redirect(PRESETS_PAGE);
}

// The names must match those posted_preset reads. Create and update share this list, so a new
// field has to be added in both functions.
std::vector<ParamDecl> preset_form_params() {
    return {name_param("name", "Name"),
            core::number_param("width", "Die Breite", "0"),
            core::number_param("height", "Die Höhe", "0"),
            core::number_param("depth", "Die Tiefe", "0"),
            core::number_param("multiplier", "Der Faktor", "1"),
            name_param("unit", "Einheit", "cm")};
}

}  // namespace

void bind_subparameter_routes(RouteBindings& bindings) {
    bindings.bind("subparameter_presets_page", {subparameter_presets_page});
    bindings.bind("create_subparameter_preset", {create_subparameter_preset, preset_form_params()});
    bindings.bind("update_subparameter_preset", {update_subparameter_preset, preset_form_params()});
    bindings.bind("delete_subparameter_preset", {delete_subparameter_preset});
    bindings.bind("delete_all_subparameter_presets", {delete_all_subparameter_presets});
}

}  // namespace zelmo::calculation
