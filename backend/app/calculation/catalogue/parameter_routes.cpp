#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/priced_parameters.h"
#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/catalogue_pages.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/curve_chart.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/catalogue/parameter_queries.h"
#include "app/calculation/catalogue/standard_parameters.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/json_lookup.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/formatters.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation {

using json = nlohmann::ordered_json;
using namespace zelmo::core;

namespace {

const std::string PARAMETER_NOT_FOUND = "Parameter nicht gefunden";
const std::string POINT_NOT_FOUND = "Punkt nicht gefunden";
constexpr double SAME_QUANTITY = 0.000001;

std::string stripped(RequestContext& ctx, std::string_view name) {
    return std::string(strip_whitespace(ctx.params.text(name)));
}

std::string parameter_url(RecordId id) { return "/settings/parameters/" + std::to_string(id); }

CalculationParameter parameter_or_404(DbSession& db, const User& user, RecordId id) {
    auto found = owner_parameter(db, user.id, id);
    if (!found) throw HttpError(404, PARAMETER_NOT_FOUND);
    return std::move(*found);
}

// The parameter a handler changes, with its points, locked until the commit: its points are
// written back as a whole list, so a parallel change must wait and read the stored one.
CalculationParameter parameter_for_update_or_404(DbSession& db, const User& user, RecordId id) {
    auto found = load_owned_for_update<CalculationParameter>(db, user.id, id);
    if (!found) throw HttpError(404, PARAMETER_NOT_FOUND);
    return std::move(*found);
}

// Stores the changed parameter, commits and leads back to its editor.
Response saved_parameter(DbSession& db, CalculationParameter& parameter) {
    save_record(db, parameter);
    db.commit();
    return Response::redirect(parameter_url(parameter.id));
}

template <std::size_t N>
json choices(const std::array<ChoiceEntry, N>& table, std::string_view selected) {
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

// ---- the fields of the create and update forms ---------------------------------------

// A list of typed numbers (one per subparameter row) as plain texts; a row that does not
// read refuses the form instead of falling back to the default.
std::vector<std::string> typed_list(const RequestContext& ctx, std::string_view field,
                                    std::string_view subject) {
    std::vector<std::string> texts;
    std::size_t row = 0;
    for (const auto& text : ctx.params.list(field)) {
        ++row;
        const auto number = core::typed_number(
            text, core::NumberField{std::string(subject) + " des Unterparameters in Zeile " +
                                    std::to_string(row)});
        texts.push_back(number ? core::plain_number_text(*number) : std::string());
    }
    return texts;
}

// Name, type, category and the labels; what is left empty keeps (or, new, takes) its default.
void apply_naming_fields(RequestContext& ctx, CalculationParameter& parameter, bool creating) {
    const std::string name = stripped(ctx, "name");
    if (creating || !name.empty()) parameter.name = name;

    std::string type = stripped(ctx, "custom_type");
    if (type.empty()) type = stripped(ctx, "parameter_type");
    if (type.empty()) type = creating ? std::string("Material") : parameter.parameter_type;
    parameter.parameter_type = type;

    std::string category = stripped(ctx, "category");
    if (category.empty()) category = creating ? type : parameter.category;
    parameter.category = category;

    parameter.unit_label = stripped(ctx, "unit_label");
    if (parameter.unit_label.empty()) parameter.unit_label = "Menge";
    parameter.value_label = stripped(ctx, "value_label");
    if (parameter.value_label.empty()) parameter.value_label = "Preis";
}

// Curve method, calculation mode, places, calculation unit and the formula.
void apply_pricing_fields(RequestContext& ctx, CalculationParameter& parameter) {
    const std::string& method = ctx.params.text("curve_method");
    parameter.curve_method = is_curve_method_key(method) ? method : "linear";
    const std::string& mode = ctx.params.text("calculation_mode");
    parameter.calculation_mode = is_calculation_mode_key(mode) ? mode : "";

    parameter.decimal_places =
        static_cast<int>(std::clamp<std::int64_t>(*ctx.params.integer("decimal_places"), 0, 4));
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
    parameter.subparameters = creating ? json::array() : posted_subparameters(ctx);

    // The posted role and information value have no effect: this page keeps
    // calculation parameters only.
    parameter.parameter_role = "calculation";
    parameter.information_value.clear();

    parameter.linked_parameter_id.reset();
    const std::int64_t link = *ctx.params.integer("linked_parameter_id");
    if (link > 0 && link != parameter.id && owner_calculation_parameter(db, user.id, link))
        parameter.linked_parameter_id = link;

    const std::string& color = ctx.params.text("color");
    if (is_parameter_color(color))
        parameter.color = color;
    else if (creating)
        parameter.color = std::string(COLORS.front());

    ensure_subcategory_record(db, user, parameter.category, parameter.parameter_type);
}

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

std::vector<ParamDecl> point_form_params() {
    return {core::number_param("x_value", "Die Menge des Punktes"),
            core::number_param("y_value", "Der Preis des Punktes"),
            form_param("note", ParamType::text, "")};
}

// ---- the settings list ----------------------------------------------------------------

json parameter_list_rows(const std::vector<CalculationParameter>& parameters,
                         const std::map<RecordId, std::int64_t>& point_counts) {
    json rows = json::array();
    for (const auto& parameter : parameters) {
        const auto points = point_counts.find(parameter.id);
        rows.push_back({{"id", parameter.id},
                        {"name", parameter.name},
                        {"parameter_type", parameter.parameter_type},
                        {"category", parameter.category},
                        {"unit_label", parameter.unit_label},
                        {"value_label", parameter.value_label},
                        {"curve_method_label", curve_method_label(parameter.curve_method)},
                        {"point_count", points != point_counts.end() ? points->second : 0},
                        {"color", parameter.color},
                        {"url", parameter_url(parameter.id)}});
    }
    return rows;
}

json group_rows(const std::vector<IndexGroup>& groups) {
    json rows = json::array();
    for (const auto& group : groups) {
        json types = json::array();
        for (const auto& type : group.types)
            types.push_back({{"name", type.name}, {"count", type.count}});
        rows.push_back({{"name", group.name},
                        {"count", group.count},
                        {"url", "/settings?category=" + url_encode(group.name, true)},
                        {"types", std::move(types)}});
    }
    return rows;
}

std::string import_status_text(std::string_view status) {
    if (status == "success") return "Der Katalog wurde importiert.";
    if (status == "unchanged")
        return "Der Katalog war bereits auf diesem Stand; nichts wurde geändert.";
    return "";
}

// The list's filter as posted: search text, category and type.
struct ParameterFilter {
    std::string query;
    std::string category;
    std::string type;
};

// One page of the filtered calculation parameters, with their numbers of points.
struct ParameterListPage {
    std::size_t filtered = 0;
    std::vector<CalculationParameter> parameters;
    std::map<RecordId, std::int64_t> point_counts;
    json pagination;
    bool paged = false;
};

ParameterListPage parameter_list_page(RequestContext& ctx, DbSession& db, const User& user,
                                      const IndexEntry& index, const ParameterFilter& filter) {
    const auto filtered =
        filtered_parameter_ids(index, filter.query, filter.category, filter.type, "calculation");
    const std::int64_t page = ctx.params.integer("page").value_or(1);
    ParameterListPage list;
    list.filtered = filtered.size();
    list.pagination = pagination_context(filtered.size(), page, ctx.request, "/settings",
                                         SETTINGS_PARAMETER_PAGE_SIZE);
    const PageWindow window = page_window(filtered.size(), page, SETTINGS_PARAMETER_PAGE_SIZE);
    list.paged = window.last - window.first < filtered.size();
    // Only the shown page is read, and of its curves only the number of points; while the
    // catalogue stamp stays, the rows and counts read before are used without reading.
    const std::vector<RecordId> ids(filtered.begin() + static_cast<std::ptrdiff_t>(window.first),
                                    filtered.begin() + static_cast<std::ptrdiff_t>(window.last));
    const std::optional<CatalogueStamp> stamp =
        ids.empty() ? std::nullopt : catalogue_stamp(db, user.id);
    list.parameters = priced_parameter_rows(db, user, ids, stamp);
    list.point_counts = kept_curve_point_counts(db, user.id, ids, stamp);
    return list;
}

// The category choice: the index's groups (the summaries' categories) and the records.
std::vector<std::string> category_names(const IndexEntry& index,
                                        const std::vector<CalculationCategory>& records) {
    std::set<std::string> names;
    for (const auto& group : index.groups)
        if (!group.name.empty()) names.insert(group.name);
    for (const auto& record : records) names.insert(record.name);
    return {names.begin(), names.end()};
}

json category_record_rows(const std::vector<CalculationCategory>& records) {
    json rows = json::array();
    for (const auto& record : records) rows.push_back({{"id", record.id}, {"name", record.name}});
    return rows;
}

json subcategory_record_rows(const std::vector<CalculationSubcategory>& records) {
    json rows = json::array();
    for (const auto& record : records)
        rows.push_back({{"id", record.id}, {"category", record.category}, {"name", record.name}});
    return rows;
}

// The list, its filter and the category tree beside it.
void add_parameter_list(json& view, const IndexEntry& index, const ParameterFilter& filter,
                        ParameterListPage& list) {
    view["parameters"] = parameter_list_rows(list.parameters, list.point_counts);
    view["has_parameters"] = !list.parameters.empty();
    view["all_parameter_count"] = static_cast<std::int64_t>(index.calculation_ids.size());
    view["filtered_parameter_count"] = list.filtered;
    view["has_filter"] = !filter.query.empty() || !filter.category.empty() || !filter.type.empty();
}

// The categories, the subcategories and the choices of the forms.
void add_catalogue_choices(json& view, const IndexEntry& index, const ParameterFilter& filter,
                           const std::vector<CalculationCategory>& categories,
                           const std::vector<CalculationSubcategory>& subcategories) {
    const std::vector<std::string> types(DEFAULT_TYPES.begin(), DEFAULT_TYPES.end());
    view["types"] = text_choices(types, filter.type);
    view["new_parameter_types"] = text_choices(types, "Material");
    view["categories"] = text_choices(category_names(index, categories), filter.category);
    view["parameter_groups"] =
        group_rows(parameter_index_group_tree(index, &categories, &subcategories, "calculation"));
    view["category_records"] = category_record_rows(categories);
    view["subcategory_records"] = subcategory_record_rows(subcategories);
    view["selected_category"] = filter.category;
    view["selected_parameter_type"] = filter.type;
    view["search_query"] = filter.query;
}

void add_new_parameter_choices(json& view, const std::string& import_status) {
    const std::string status_text = import_status_text(import_status);
    view["import_status"] = import_status;
    view["has_import_status"] = !status_text.empty();
    view["import_status_text"] = status_text;
    view["colors"] = color_choices(COLORS.front());
    view["curve_methods"] = choices(CURVE_METHODS, "linear");
    view["calculation_modes"] = choices(CALCULATION_MODES, "");
    view["formula_types"] = choices(FORMULA_TYPES, "direct");
}

Response settings(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    ensure_standard_formula_parameters_committed(db, user);
    const auto categories = category_rows(db, user);
    const auto subcategories = subcategory_rows(db, user);
    const ParameterFilter filter{stripped(ctx, "q"), stripped(ctx, "category"),
                                 stripped(ctx, "parameter_type")};
    const IndexEntryPtr index = parameter_index(db, user);
    ParameterListPage list = parameter_list_page(ctx, db, user, *index, filter);
    // Assigned one by one: a braced list would copy every part of the view.
    json view = object_with_room(32);
    view["page_title"] = "Parameter";
    view["user"] = user_view(user);
    add_parameter_list(view, *index, filter, list);
    add_catalogue_choices(view, *index, filter, categories, subcategories);
    add_new_parameter_choices(view, stripped(ctx, "import_status"));
    if (list.paged) view["pagination"] = std::move(list.pagination);
    return page_response(ctx, "settings.html", view);
}

Response create_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    CalculationParameter parameter;
    parameter.owner_id = user.id;
    parameter.is_active = true;
    apply_parameter_form(ctx, db, user, parameter, true);
    save_record(db, parameter);
    const double first_x = *ctx.params.number("first_x");
    const double first_y = *ctx.params.number("first_y");
    if (first_x > 0 || first_y > 0) {
        CurvePoint start;
        start.parameter_id = parameter.id;
        start.x_value = round_parameter_quantity(parameter, first_x);
        start.y_value = first_y;
        start.note = "Startwert";
        parameter.points.push_back(start);
        save_record(db, parameter);
    }
    create_parameter_creation_history_snapshot(
        db, user, "Vor Parameter erstellen: " + stripped(ctx, "name"), parameter.id);
    db.commit();
    return Response::redirect(parameter_url(parameter.id));
}

Response update_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    CalculationParameter parameter =
        parameter_for_update_or_404(db, user, *ctx.params.integer("parameter_id"));
    create_parameter_history_snapshot(db, user, "Vor Parameter bearbeiten: " + parameter.name,
                                      parameter);
    apply_parameter_form(ctx, db, user, parameter, false);
    return saved_parameter(db, parameter);
}

Response delete_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    if (auto parameter = load_owned_for_update<CalculationParameter>(
            db, user.id, *ctx.params.integer("parameter_id"))) {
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
    auto parameters = active_parameters(db, user.id);
    if (!parameters.empty()) {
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

// ---- the curve editor ----------------------------------------------------------------

// A number as its field shows it, in the form the field reads back (no exponent).
std::string input_number(double value) { return core::plain_number_text(value); }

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

json dimension_unit_choices(std::string_view selected) {
    json units = json::array();
    for (const auto& [unit, factor] : DIMENSION_UNITS)
        units.push_back({{"value", unit}, {"is_selected", unit == selected}});
    return units;
}

json subparameter_rows(const CalculationParameter& parameter) {
    json rows = json::array();
    std::size_t index = 0;
    if (parameter.subparameters.is_array()) {
        for (const auto& row : parameter.subparameters) {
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

json preset_rows(DbSession& db, const User& user) {
    json rows = json::array();
    for (const auto& preset : active_subparameter_presets(db, user.id)) {
        const std::string name = value_text(preset.value.value("name", json()));
        if (std::string(strip_whitespace(name)).empty()) continue;
        json row = {{"id", preset.id}};
        for (const auto& [key, value] : preset.value.items()) row[key] = value_text(value);
        rows.push_back(std::move(row));
    }
    return rows;
}

json linkable_rows(DbSession& db, const User& user, const CalculationParameter& parameter) {
    json rows = json::array();
    // The choice shows names alone: 10,000 parameters' curves stay unread.
    for (const auto& other : parameter_rows(db, user, ParameterPoints::left_out)) {
        if (other.id == parameter.id || other.is_information()) continue;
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
    std::set<std::string> types(DEFAULT_TYPES.begin(), DEFAULT_TYPES.end());
    std::set<std::string> categories;
    for (const auto& record : category_rows(db, user)) categories.insert(record.name);
    for (const auto& group : index->groups) {
        categories.insert(group.name.empty() ? std::string("Allgemein") : group.name);
        for (const auto& type : group.types) types.insert(type.name);
    }
    if (!parameter.parameter_type.empty()) types.insert(parameter.parameter_type);
    if (!parameter.category.empty()) categories.insert(parameter.category);
    return {text_choices({types.begin(), types.end()}, parameter.parameter_type),
            text_choices({categories.begin(), categories.end()}, parameter.category)};
}

json parameter_fields(const CalculationParameter& parameter) {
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
    const double x = round_parameter_quantity(parameter, asked_x);
    const json items = quote_items(std::span(&parameter, 1), x);
    const double price = items[0].value("curve_value", 0.0);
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
    view["calculation_modes"] = choices(CALCULATION_MODES, effective_calculation_mode(parameter));
    view["formula_types"] = choices(FORMULA_TYPES, parameter.formula_type);
    view["dimension_units"] = dimension_unit_choices(
        value_text(parameter.formula_config.value("dimension_unit", json("cm"))));
}

Response curve_editor(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    CalculationParameter parameter =
        parameter_or_404(db, user, *ctx.params.integer("parameter_id"));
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
    view["has_subparameter_presets"] = !presets.empty();
    view["subparameter_presets"] = std::move(presets);
    view["linkable_parameters"] = linkable_rows(db, user, parameter);
    view["quantity_step"] = quantity_step(parameter);
    return page_response(ctx, "curve.html", view);
}

// ---- curve points ----------------------------------------------------------------------

struct PostedPoint {
    double x = 0.0;
    double y = 0.0;
    std::string note;
};

PostedPoint posted_point(RequestContext& ctx, const CalculationParameter& parameter) {
    return {round_parameter_quantity(parameter, std::max(*ctx.params.number("x_value"), 0.0)),
            std::max(*ctx.params.number("y_value"), 0.0), stripped(ctx, "note")};
}

void set_point(CurvePoint& point, const PostedPoint& posted) {
    point.x_value = posted.x;
    point.y_value = posted.y;
    point.note = posted.note;
}

// The point of that id among the parameter's points, else their end.
std::vector<CurvePoint>::iterator point_with_id(CalculationParameter& parameter, RecordId id) {
    return std::find_if(parameter.points.begin(), parameter.points.end(),
                        [&](const CurvePoint& point) { return point.id == id; });
}

Response add_point(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    CalculationParameter parameter =
        parameter_for_update_or_404(db, user, *ctx.params.integer("parameter_id"));
    create_parameter_history_snapshot(db, user, "Vor Kurvenpunkt hinzufügen: " + parameter.name,
                                      parameter);
    drop_repeated_quantities(parameter);
    const PostedPoint posted = posted_point(ctx, parameter);
    if (CurvePoint* same = matching_point(parameter, posted.x)) {
        set_point(*same, posted);
    } else {
        CurvePoint point;
        point.parameter_id = parameter.id;
        set_point(point, posted);
        parameter.points.push_back(point);
    }
    return saved_parameter(db, parameter);
}

Response update_point(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    CalculationParameter parameter =
        parameter_for_update_or_404(db, user, *ctx.params.integer("parameter_id"));
    const RecordId point_id = *ctx.params.integer("point_id");
    if (point_with_id(parameter, point_id) == parameter.points.end())
        throw HttpError(404, POINT_NOT_FOUND);
    create_parameter_history_snapshot(db, user, "Vor Kurvenpunkt bearbeiten: " + parameter.name,
                                      parameter);
    // A repeated point the editor never showed is no point to edit; the rollback keeps
    // the history entry out too.
    drop_repeated_quantities(parameter);
    const auto edited = point_with_id(parameter, point_id);
    if (edited == parameter.points.end()) throw HttpError(404, POINT_NOT_FOUND);
    const PostedPoint posted = posted_point(ctx, parameter);
    if (CurvePoint* other = matching_point(parameter, posted.x, point_id)) {
        other->y_value = posted.y;
        other->note = posted.note;
        std::erase_if(parameter.points,
                      [&](const CurvePoint& point) { return point.id == point_id; });
    } else {
        set_point(*edited, posted);
    }
    return saved_parameter(db, parameter);
}

Response delete_point(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    CalculationParameter parameter =
        parameter_for_update_or_404(db, user, *ctx.params.integer("parameter_id"));
    const RecordId point_id = *ctx.params.integer("point_id");
    if (point_with_id(parameter, point_id) == parameter.points.end())
        return Response::redirect(parameter_url(parameter.id));
    create_parameter_history_snapshot(db, user, "Vor Kurvenpunkt löschen: " + parameter.name,
                                      parameter);
    std::erase_if(parameter.points, [&](const CurvePoint& point) { return point.id == point_id; });
    return saved_parameter(db, parameter);
}

}  // namespace

CurvePoint* matching_point(CalculationParameter& parameter, double quantity,
                           std::optional<RecordId> skip) {
    std::vector<CurvePoint*> by_id;
    for (auto& point : parameter.points) by_id.push_back(&point);
    std::stable_sort(by_id.begin(), by_id.end(),
                     [](const CurvePoint* a, const CurvePoint* b) { return a->id < b->id; });
    for (CurvePoint* point : by_id) {
        if (skip && point->id == *skip) continue;
        if (std::fabs(point->x_value - quantity) < SAME_QUANTITY) return point;
    }
    return nullptr;
}

bool drop_repeated_quantities(CalculationParameter& parameter) {
    std::vector<const CurvePoint*> ordered;
    for (const auto& point : parameter.points) ordered.push_back(&point);
    std::sort(ordered.begin(), ordered.end(), [](const CurvePoint* a, const CurvePoint* b) {
        return a->x_value != b->x_value ? a->x_value < b->x_value : a->id < b->id;
    });
    std::set<std::string> seen;
    std::set<RecordId> repeated;
    for (const CurvePoint* point : ordered) {
        char key[64];
        std::snprintf(key, sizeof key, "%.6f", point->x_value);
        if (!seen.insert(key).second) repeated.insert(point->id);
    }
    if (repeated.empty()) return false;
    std::erase_if(parameter.points,
                  [&](const CurvePoint& point) { return repeated.contains(point.id); });
    return true;
}

void bind_parameter_routes(RouteBindings& bindings) {
    bindings.bind("settings", {settings,
                               {query_param("q", ParamType::text, ""),
                                query_param("category", ParamType::text, ""),
                                query_param("parameter_type", ParamType::text, ""),
                                query_param("import_status", ParamType::text, ""),
                                query_param("page", ParamType::integer, "1")}});
    bindings.bind("create_parameter", {create_parameter, parameter_form_params(false)});
    bindings.bind("curve_editor",
                  {curve_editor, {query_param("preview_x", ParamType::decimal, "1000")}});
    bindings.bind("update_parameter", {update_parameter, parameter_form_params(true)});
    bindings.bind("delete_parameter", {delete_parameter});
    bindings.bind("delete_all_parameters", {delete_all_parameters});
    bindings.bind("add_point", {add_point, point_form_params()});
    bindings.bind("update_point", {update_point, point_form_params()});
    bindings.bind("delete_point", {delete_point});
}

void bind_parameter_pages(RouteBindings& bindings) {
    bind_parameter_routes(bindings);
    bind_subparameter_routes(bindings);
    bind_description_routes(bindings);
}

}  // namespace zelmo::calculation
