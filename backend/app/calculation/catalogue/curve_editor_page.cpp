/*
 * Builds the page on which one parameter and its price curve are edited. curve_editor loads the
 * parameter, removes repeated quantities from its own copy and then fills one JSON view from small
 * builders: the parameter's fields, the points, the chart with the preview price, the form's
 * choices, subparameters, presets and linkable parameters. The cleaning has to come first, because
 * the point table, the chart and the quoted price all read the same points. The finished view goes
 * to the curve.html template, and nothing is saved on the way.
 */
#include <set>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/catalogue_pages.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/curve_chart.h"
#include "app/calculation/catalogue/parameter_handlers.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/catalogue/parameter_page_helpers.h"
#include "app/calculation/catalogue/parameter_queries.h"
#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/values/formatters.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation::parameter_pages {

using json = nlohmann::ordered_json;
using namespace zelmo::core;

namespace {

// A number as its field shows it, in the form the field reads back (no exponent).
std::string input_number(double value) { return core::plain_number_text(value); }

// Each quantity and price goes out twice: x_value and y_value fill the input fields and must be
// readable again when posted, x_text and y_text are formatted for reading. The two URLs carry the
// point's id, so a row stays tied to its point whatever its place in the sorted list.
json point_rows(const CalculationParameter& parameter) {
    json rows = json::array();
    for (const auto& point : sorted_points(parameter))
        rows.push_back(
            {{"id", point.id},
             {"x_value", input_number(point.x)},
             {"y_value", input_number(point.y)},
             {"x_text", format_parameter_quantity(parameter, point.x)},
             {"y_text", money_text(point.y)},
             {"note", point.note},
             {"has_note", !point.note.empty()},
             {"update_url", parameter_url(parameter.id) + "/points/" + std::to_string(point.id)},
             {"delete_url",
              parameter_url(parameter.id) + "/points/" + std::to_string(point.id) + "/delete"}});
    return rows;
}

// Marks the unit equal to the selected text. A text that is not in DIMENSION_UNITS leaves all
// choices unmarked.
json dimension_unit_choices(std::string_view selected) {
    json units = json::array();
    for (const auto& [unit, factor] : DIMENSION_UNITS)
        units.push_back({{"value", unit}, {"is_selected", unit == selected}});
    return units;
}

// One row per stored option, followed by an empty one. Stored values may be text or numbers; the
// defaults are passed as json so that value() hands back either kind, and value_text turns it into
// field text.
json subparameter_rows(const CalculationParameter& parameter) {
    json rows = json::array();
    std::size_t index = 0;
    if (parameter.subparameters.is_array()) {
        for (const auto& row : parameter.subparameters) {
            // value() throws on anything but an object, so other entries are skipped. They use up
            // no index: with an object, a string and an object the rows are 0 and 1, and the blank
            // row is 2.
            if (!row.is_object()) continue;
            rows.push_back(
                {{"row", index++},
                 {"name", value_text(row.value("name", json()))},
                 {"width", value_text(row.value("width", json(0)))},
                 {"height", value_text(row.value("height", json(0)))},
                 {"depth", value_text(row.value("depth", json(0)))},
                 {"multiplier", value_text(row.value("multiplier", json(1)))},
                 {"units", dimension_unit_choices(value_text(row.value("unit", json("cm"))))},
                 {"is_default", row.value("is_default", false) == true}});
        }
    }
    // One blank row for a new option.
    rows.push_back({{"row", index},
                    {"name", ""},
                    {"width", "0"},
                    {"height", "0"},
                    {"depth", "0"},
                    {"multiplier", "1"},
                    {"units", dimension_unit_choices("cm")},
                    {"is_default", false},
                    {"is_new", true}});
    return rows;
}

// The user's saved subparameter presets, with their values as text for the form. A preset whose
// name is missing or only whitespace is left out, as the list would have nothing to show for it.
json preset_rows(DbSession& db, const User& user) {
    json rows = json::array();
    for (const auto& preset : active_subparameter_presets(db, user.id)) {
        const std::string name = value_text(preset.value.value("name", json()));
        if (std::string(strip_whitespace(name)).empty()) continue;
        json row = {{"id", preset.id}};
        // Copies whatever keys the preset holds, so a new preset field reaches the page without a
        // change here.
        for (const auto& [key, value] : preset.value.items()) row[key] = value_text(value);
        rows.push_back(std::move(row));
    }
    return rows;
}

json linkable_rows(DbSession& db, const User& user, const CalculationParameter& parameter) {
    json rows = json::array();
    // The choice shows names alone: 10,000 parameters' curves stay unread.
    for (const auto& other : parameter_rows(db, user, ParameterPoints::left_out)) {
        // A parameter can't be linked to itself, and information parameters are not offered as a
        // target.
        if (other.id == parameter.id || other.is_information()) continue;
        // linked_parameter_id is optional; while it is empty it equals no id, and no row is marked
        // as selected.
        rows.push_back({{"id", other.id},
                        {"name", other.name},
                        {"category", other.category},
                        {"is_selected", parameter.linked_parameter_id == other.id}});
    }
    return rows;
}

// The types and categories the editor offers: the standard types, the records and the
// index's groups. A deactivated parameter is in no index: without its own type and
// category the form would offer another one, and saving it would change them unasked.
std::pair<json, json> type_and_category_choices(DbSession& db, const User& user,
                                                const CalculationParameter& parameter) {
    const IndexEntryPtr index = parameter_index(db, user);
    // Sets, because the same name can come from the defaults, the records, the index and the
    // parameter itself. They also put the choices in plain byte order.
    std::set<std::string> types(DEFAULT_TYPES.begin(), DEFAULT_TYPES.end());
    std::set<std::string> categories;
    for (const auto& record : category_rows(db, user)) categories.insert(record.name);
    for (const auto& group : index->groups) {
        // A group without a name is offered as "Allgemein".
        categories.insert(group.name.empty() ? std::string("Allgemein") : group.name);
        for (const auto& type : group.types) types.insert(type.name);
    }
    if (!parameter.parameter_type.empty()) types.insert(parameter.parameter_type);
    if (!parameter.category.empty()) categories.insert(parameter.category);
    return {text_choices({types.begin(), types.end()}, parameter.parameter_type),
            text_choices({categories.begin(), categories.end()}, parameter.category)};
}

json parameter_fields(const CalculationParameter& parameter) {
    // value() needs an object here, so formula_config must be one even when the parameter uses no
    // formula. Missing keys read as 0.
    const json& config = parameter.formula_config;
    return {{"id", parameter.id},
            {"name", parameter.name},
            {"parameter_type", parameter.parameter_type},
            {"category", parameter.category},
            {"unit_label", parameter.unit_label},
            {"value_label", parameter.value_label},
            {"decimal_places", parameter.decimal_places},
            {"calculation_unit", input_number(parameter.calculation_unit)},
            {"count_partial_unit", parameter.count_partial_unit},
            {"is_count_partial_unit", parameter.count_partial_unit},
            {"color", parameter.color},
            {"is_inactive", !parameter.is_active},
            {"has_link", parameter.linked_parameter_id.has_value()},
            {"formula_parent_width", value_text(config.value("parent_width", json(0)))},
            {"formula_parent_height", value_text(config.value("parent_height", json(0)))},
            {"formula_waste_percent", value_text(config.value("waste_percent", json(0)))},
            {"url", parameter_url(parameter.id)}};
}

// The curve's chart and the price at the preview quantity (1000 unless asked).
void add_preview(json& view, const CalculationParameter& parameter, double asked_x) {
    // The asked quantity is rounded first and only the rounded one is used from here on. Quote,
    // chart marker and texts would otherwise describe different quantities.
    const double x = round_parameter_quantity(parameter, asked_x);
    const json items = quote_items(std::span(&parameter, 1), x);
    // A single parameter is quoted, so its item is the first. curve_value is the price marked in
    // the chart, line_total the amount shown as the total; they are separate results of the quote,
    // and one can't be derived from the other here.
    const double price = items[0].value("curve_value", 0.0);
    // method may be a view into the parameter's own text, which is fine as the parameter outlives
    // the call.
    view["chart"] = curve_chart({.points = sorted_points(parameter),
                                 .method = parameter.curve_method,
                                 .preview_x = x,
                                 .preview_price = price});
    view["preview_x"] = input_number(x);
    view["preview_x_text"] = format_parameter_quantity(parameter, x);
    view["preview_price"] = money_text(price);
    view["preview_total"] = format_money(items[0].value("line_total", 0.0));
}

// The choices of the form: types, categories, colours, methods, modes and formulas.
void add_form_choices(json& view, DbSession& db, const User& user,
                      const CalculationParameter& parameter) {
    auto [types, categories] = type_and_category_choices(db, user, parameter);
    view["types"] = std::move(types);
    view["categories"] = std::move(categories);
    view["colors"] = color_choices(parameter.color);
    view["curve_methods"] = choices(CURVE_METHODS, parameter.curve_method);
    // Selects the effective mode instead of a stored field, so the form shows the mode that
    // effective_calculation_mode settles on.
    view["calculation_modes"] = choices(CALCULATION_MODES, effective_calculation_mode(parameter));
    view["formula_types"] = choices(FORMULA_TYPES, parameter.formula_type);
    view["dimension_units"] = dimension_unit_choices(
        value_text(parameter.formula_config.value("dimension_unit", json("cm"))));
}

}  // namespace

Response curve_editor(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    CalculationParameter parameter =
        parameter_or_404(db, user, *ctx.params.integer("parameter_id"));
    // Information parameters get no curve editor and are sent to the settings. This has to stand
    // before add_preview, which quotes the parameter.
    if (parameter.is_information()) return Response::redirect("/settings");
    // A plain read stores nothing: repeated quantities are left out of what is shown,
    // and the next change of the points stores the cleaned list.
    drop_repeated_quantities(parameter);
    json view = {{"page_title", parameter.name},
                 {"user", user_view(user)},
                 {"parameter", parameter_fields(parameter)},
                 {"points", point_rows(parameter)},
                 {"has_points", !parameter.points.empty()}};
    add_preview(view, parameter, ctx.params.number("preview_x").value_or(1000.0));
    add_form_choices(view, db, user, parameter);
    json presets = preset_rows(db, user);
    view["subparameters"] = subparameter_rows(parameter);
    // Read before the move in the next line, which leaves presets empty.
    view["has_subparameter_presets"] = !presets.empty();
    view["subparameter_presets"] = std::move(presets);
    view["linkable_parameters"] = linkable_rows(db, user, parameter);
    view["quantity_step"] = quantity_step(parameter);
    return page_response(ctx, "curve.html", view);
}

}  // namespace zelmo::calculation::parameter_pages
