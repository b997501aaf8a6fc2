/*
 * Creates, changes and deactivates calculation parameters from the posted form. The declared form
 * fields supply the defaults that the handlers later read, and one shared routine carries the
 * fields over to the record, with a flag telling a new parameter from a stored one. The handlers
 * work on locked data, write a history entry beside the change and then redirect. Deleting means
 * clearing is_active; the rows stay.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/parameter_handlers.h"
#include "app/calculation/catalogue/parameter_page_helpers.h"
#include "app/calculation/catalogue/parameter_queries.h"
#include "app/calculation/catalogue/standard_parameters.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/swiss_number.h"
#include "app/core/web/number_fields.h"

namespace zelmo::calculation::parameter_pages {

using json = nlohmann::ordered_json;
using namespace zelmo::core;

namespace {

// A list of typed numbers (one per subparameter row) as plain texts; a row that does not
// read refuses the form instead of falling back to the default.
std::vector<std::string> typed_list(const RequestContext& ctx, std::string_view field,
                                    std::string_view subject) {
    std::vector<std::string> texts;
    std::size_t row = 0;
    for (const auto& text : ctx.params.list(field)) {
        // Counted from 1 for the message: an unreadable width in the third entry is reported as
        // "Die Breite des Unterparameters in Zeile 3".
        ++row;
        const auto number = core::typed_number(
            text, core::NumberField{std::string(subject) + " des Unterparameters in Zeile " +
                                    std::to_string(row)});
        // An empty field still adds an empty text, so the list keeps one entry per row and stays
        // aligned with the names, units and other columns.
        texts.push_back(number ? core::plain_number_text(*number) : std::string());
    }
    return texts;
}

// Name, type, category and the labels; what is left empty keeps (or, new, takes) its default.
void apply_naming_fields(RequestContext& ctx, CalculationParameter& parameter, bool creating) {
    const std::string name = stripped(ctx, "name");
    if (creating || !name.empty()) parameter.name = name;

    // The typed type wins over the chosen one: a blank custom_type with parameter_type "Papier"
    // gives "Papier". With both blank a new parameter becomes "Material" and a stored one keeps
    // its type.
    std::string type = stripped(ctx, "custom_type");
    if (type.empty()) type = stripped(ctx, "parameter_type");
    if (type.empty()) type = creating ? std::string("Material") : parameter.parameter_type;
    parameter.parameter_type = type;

    // Comes after the type because a new parameter without a category takes the type as its
    // category.
    std::string category = stripped(ctx, "category");
    if (category.empty()) category = creating ? type : parameter.category;
    parameter.category = category;

    // Unlike name, type and category, a label left empty does not keep its stored text on an
    // update: it goes back to "Menge" or "Preis".
    parameter.unit_label = stripped(ctx, "unit_label");
    if (parameter.unit_label.empty()) parameter.unit_label = "Menge";
    parameter.value_label = stripped(ctx, "value_label");
    if (parameter.value_label.empty()) parameter.value_label = "Preis";
}

// Curve method, calculation mode, places, calculation unit and the formula.
void apply_pricing_fields(RequestContext& ctx, CalculationParameter& parameter) {
    // Keys that are not known are replaced instead of refused: the method falls back to "linear",
    // the mode to an empty text.
    const std::string& method = ctx.params.text("curve_method");
    parameter.curve_method = is_curve_method_key(method) ? method : "linear";
    const std::string& mode = ctx.params.text("calculation_mode");
    parameter.calculation_mode = is_calculation_mode_key(mode) ? mode : "";

    // Clamped as a 64-bit number before the cast, so a huge value cannot wrap into the valid
    // range: 4294967298 becomes 4, where casting first would give 2. Likewise -1 becomes 0.
    parameter.decimal_places =
        static_cast<int>(std::clamp<std::int64_t>(*ctx.params.integer("decimal_places"), 0, 4));
    // Zero and negative units become 1, so the stored unit is above 0.
    const double unit = *ctx.params.number("calculation_unit");
    parameter.calculation_unit = unit > 0 ? unit : 1.0;
    parameter.count_partial_unit = ctx.params.flag("count_partial_unit").value_or(false);

    const std::string& formula_type = ctx.params.text("formula_type");
    parameter.formula_type = is_formula_type_key(formula_type) ? formula_type : "direct";
    parameter.formula_config =
        clean_formula_config(formula_type, json(*ctx.params.number("formula_parent_width")),
                             json(*ctx.params.number("formula_parent_height")),
                             ctx.params.text("formula_dimension_unit"),
                             json(*ctx.params.number("formula_waste_percent")));
}

// The seven lists belong together by position: entry 2 of each describes the second subparameter.
json posted_subparameters(RequestContext& ctx) {
    return subparameters_from_form_rows(
        ctx.params.list("subparameter_name"), typed_list(ctx, "subparameter_width", "Die Breite"),
        typed_list(ctx, "subparameter_height", "Die Höhe"),
        typed_list(ctx, "subparameter_depth", "Die Tiefe"),
        typed_list(ctx, "subparameter_multiplier", "Der Faktor"),
        ctx.params.list("subparameter_unit"), ctx.params.list("subparameter_default"));
}

void apply_parameter_form(RequestContext& ctx, DbSession& db, const User& user,
                          CalculationParameter& parameter, bool creating) {
    apply_naming_fields(ctx, parameter, creating);
    apply_pricing_fields(ctx, parameter);
    // The create form declares no subparameter lists, so a new parameter starts with an empty
    // array. On an update the posted rows replace the whole stored list, so a row left out of the
    // form is gone.
    parameter.subparameters = creating ? json::array() : posted_subparameters(ctx);

    // The posted role and information value have no effect: this page keeps
    // calculation parameters only.
    parameter.parameter_role = "calculation";
    parameter.information_value.clear();

    // Cleared first, so a posted 0 removes the link. A new one is set if it is positive, is not
    // the parameter itself and is found among the owner's calculation parameters; otherwise the
    // parameter ends up without a link, and no error is raised.
    parameter.linked_parameter_id.reset();
    const std::int64_t link = *ctx.params.integer("linked_parameter_id");
    if (link > 0 && link != parameter.id && owner_calculation_parameter(db, user.id, link))
        parameter.linked_parameter_id = link;

    // An unknown colour leaves a stored parameter's colour as it is, while a new parameter gets
    // the first of COLORS.
    const std::string& color = ctx.params.text("color");
    if (is_parameter_color(color))
        parameter.color = color;
    else if (creating)
        parameter.color = std::string(COLORS.front());

    // Needs the final category and type, so it has to follow apply_naming_fields.
    ensure_subcategory_record(db, user, parameter.category, parameter.parameter_type);
}

}  // namespace

// The handlers dereference the number and integer fields without a check and count on the defaults
// given here. A field that loses its default, or is read without being declared, breaks that
// assumption.
std::vector<ParamDecl> parameter_form_params(bool update) {
    std::vector<ParamDecl> params = {
        name_param("name", "Name"),
        name_param("parameter_type", "Typ", ""),
        name_param("custom_type", "Typ", ""),
        name_param("category", "Kategorie", ""),
        name_param("unit_label", "Mengenbezeichnung", "Menge"),
        name_param("value_label", "Wertbezeichnung", "Preis"),
        form_param("curve_method", ParamType::text, "linear"),
        form_param("calculation_mode", ParamType::text, ""),
        form_param("decimal_places", ParamType::integer, "2"),
        core::number_param("calculation_unit", "Die Berechnungseinheit", "1"),
        form_param("count_partial_unit", ParamType::boolean, "false"),
        form_param("formula_type", ParamType::text, "direct"),
        form_param("parameter_role", ParamType::text, "calculation"),
        form_param("information_value", ParamType::text, ""),
        form_param("linked_parameter_id", ParamType::integer, "0"),
        core::number_param("formula_parent_width", "Die Breite des Ausgangsformats", "0"),
        core::number_param("formula_parent_height", "Die Höhe des Ausgangsformats", "0"),
        name_param("formula_dimension_unit", "Masseinheit", "cm"),
        core::number_param("formula_waste_percent", "Der Ausschuss in %", "0"),
        form_param("color", ParamType::text, "#176b4d"),
    };
    if (update) {
        // Declared for updates only, matching apply_parameter_form, which reads these lists when
        // it is not creating. The first point's fields below are likewise read by create_parameter
        // alone.
        for (const char* name : {"subparameter_name", "subparameter_width", "subparameter_height",
                                 "subparameter_depth", "subparameter_multiplier",
                                 "subparameter_unit", "subparameter_default"})
            params.push_back(core::capped(form_list(name), core::NAME_MAX_CHARS, "Unterparameter"));
    } else {
        params.push_back(core::number_param("first_x", "Die Menge des ersten Punktes", "0"));
        params.push_back(core::number_param("first_y", "Der Preis des ersten Punktes", "0"));
    }
    return params;
}

Response create_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    // Its category and subcategory may be made or changed before the parameter: under the
    // catalogue lock, as every edit of the catalogue.
    lock_owner_catalogue(db, user.id);
    CalculationParameter parameter;
    parameter.owner_id = user.id;
    parameter.is_active = true;
    apply_parameter_form(ctx, db, user, parameter, true);
    // Saved before the point is built, because the point, the history entry and the redirect all
    // use the parameter's id.
    save_record(db, parameter);
    const double first_x = *ctx.params.number("first_x");
    const double first_y = *ctx.params.number("first_y");
    // One value above 0 is enough: quantity 100 with price 0 makes a starting point, 0 and 0 leave
    // the curve empty.
    if (first_x > 0 || first_y > 0) {
        CurvePoint start;
        start.parameter_id = parameter.id;
        // Rounding takes the parameter itself, so its form fields must already be applied; the
        // price is stored as typed.
        start.x_value = round_parameter_quantity(parameter, first_x);
        start.y_value = first_y;
        start.note = "Startwert";
        parameter.points.push_back(start);
        save_record(db, parameter);
    }
    // Stands after the saves, unlike the snapshots of the delete handlers, since it is given the
    // id of the new parameter. The commit below then covers the category, the parameter, its point
    // and this entry together.
    create_parameter_creation_history_snapshot(
        db, user, "Vor Parameter erstellen: " + stripped(ctx, "name"), parameter.id);
    db.commit();
    return Response::redirect(parameter_url(parameter.id));
}

Response update_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    // Loaded before the form is applied, as the form's empty name, type and category fall back on
    // the stored values.
    CalculationParameter parameter =
        parameter_before_change(ctx, db, user, "Vor Parameter bearbeiten");
    apply_parameter_form(ctx, db, user, parameter, false);
    return saved_parameter(db, parameter);
}

Response delete_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    // An id that yields no parameter of this owner changes nothing and still leads back to the
    // settings page, without an error.
    if (auto parameter = load_owned_for_update<CalculationParameter>(
            db, user.id, *ctx.params.integer("parameter_id"))) {
        // Taken while the parameter is still active, so that the entry shows the state before the
        // change.
        create_parameter_history_snapshot(
            db, user, "Vor Parameter deaktivieren: " + parameter->name, *parameter);
        parameter->is_active = false;
        save_record(db, *parameter);
        db.commit();
    }
    return Response::redirect("/settings");
}

Response delete_all_parameters(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    auto parameters = load_active_owned_for_update<CalculationParameter>(db, user.id);
    // Without active parameters there is neither a history entry nor a commit.
    if (!parameters.empty()) {
        // One entry covers the whole set and comes before the loop, so none of the parameters is
        // deactivated in it yet. With 12 parameters its label ends in "(12)".
        create_pricing_history_snapshot(
            db, user, "Vor alle Parameter löschen (" + std::to_string(parameters.size()) + ")",
            "parameters");
        for (auto& parameter : parameters) {
            parameter.is_active = false;
            save_record(db, parameter);
        }
        db.commit();
    }
    return Response::redirect("/settings");
}

}  // namespace zelmo::calculation::parameter_pages
