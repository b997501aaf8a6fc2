/*
 * Turns a priced calculation into the JSON object that the calculate page and its script read.
 * calculate_page_view at the end first builds the refused fields, the parameter views and the
 * article views, because these read the priced rows, then lets the add_* helpers each write their
 * group of keys into one shared view. Field names are made from ids, as in "quantity_12", and the
 * same names look up typed values, mark refused fields and decide what is carried as hidden
 * fields. The page is not const: its priced rows are moved into the view, so they must be read
 * before that step.
 */
#include "app/calculation/calculate/calculate_page_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>

#include "app/calculation/calculate/calculation_groups.h"
#include "app/calculation/calculate/information_rows.h"
#include "app/calculation/pricing/decimal_math.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/core/general/page_views.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/json_text.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

std::string text_of(const json& value) { return core::value_text(value); }

std::string stripped(std::string_view text) { return std::string(core::strip_whitespace(text)); }

// One input of a formula. The key is just the last part of the form field's name: "hours" of
// parameter 12 becomes "formula_12_hours". The label is the German text shown to the user.
struct FormulaField {
    const char* key;
    const char* label;
};

// The order here is the order of the inputs on the page. A type that is not listed yields an empty
// list, which add_formula_views turns into has_formula = false. A new formula type needs its
// inputs here, or the page shows no fields for it; shown_field_names follows by itself, since it
// reads the built views.
std::vector<FormulaField> formula_fields(std::string_view type) {
    if (type == "time") return {{"hours", "Stunden"}, {"minutes", "Minuten"}};
    if (type == "area")
        return {{"length", "Länge"}, {"width", "Breite"}, {"count", "Anzahl"}, {"unit", "Einheit"}};
    if (type == "volume")
        return {{"length", "Länge"},
                {"width", "Breite"},
                {"height", "Höhe"},
                {"count", "Anzahl"},
                {"unit", "Einheit"}};
    if (type == "multiplier") return {{"base", "Basis"}, {"multiplier", "Faktor"}};
    if (type == "sheet_yield")
        return {{"requested", "Zielmenge"},
                {"format_width", "Formatbreite"},
                {"format_height", "Formathöhe"},
                {"format_unit", "Einheit"},
                {"layout", "Nutzen"},
                {"waste_percent", "Zuschuss %"}};
    return {};
}

// Builds the choices from the parameter's subparameters and marks the one whose id equals the
// chosen text. Entries that are not objects, or whose id or name is empty, are left out, so the
// result can be empty although subparameters is not. If the chosen id matches no entry, nothing is
// selected. Both the formula options and the PDF options come from here.
json option_views(const core::CalculationParameter& parameter, const std::string& chosen) {
    json options = json::array();
    if (!parameter.subparameters.is_array()) return options;
    for (const auto& option : parameter.subparameters) {
        if (!option.is_object()) continue;
        const std::string id = text_of(lookup(option, "id"));
        const std::string name = text_of(lookup(option, "name"));
        if (id.empty() || name.empty()) continue;
        options.push_back({{"id", id}, {"name", name}, {"selected", id == chosen}});
    }
    return options;
}

// The inputs of the parameter's formula with their typed values, and its options.
void add_formula_views(json& view, const core::CalculationParameter& parameter, const json& source,
                       const std::set<std::string>& refused) {
    // Field names carry the parameter's id, so several parameters can stand in one form without
    // clashing.
    const std::string id = std::to_string(parameter.id);
    json fields = json::array();
    for (const auto& field : formula_fields(parameter.formula_type)) {
        const std::string name = "formula_" + id + "_" + field.key;
        // The value is the text found in the source, not the number priced from it. The unit mark
        // goes by the end of the key, so it covers both "unit" and "format_unit".
        fields.push_back({{"name", name},
                          {"label", field.label},
                          {"value", text_of(lookup(source, name))},
                          {"is_invalid", refused.contains(name)},
                          {"is_unit", std::string_view(field.key).ends_with("unit")}});
    }
    const std::string chosen = text_of(lookup(source, "formula_" + id + "_option"));
    json options = option_views(parameter, chosen);
    // Read before the move in the next step, which leaves the local array without its content.
    view["has_formula"] = !fields.empty();
    view["formula_fields"] = std::move(fields);
    // A "direct" parameter still lists its options in formula_options but reports
    // has_formula_options as false. shown_field_names relies on this flag and not on the list, so
    // the option field of such a parameter does not count as shown.
    view["has_formula_options"] = !options.empty() && parameter.formula_type != "direct";
    view["formula_option_name"] = "formula_" + id + "_option";
    view["formula_options"] = std::move(options);
}

// An information parameter's line on the PDF: whether it is shown, its text and its option.
void add_pdf_information(json& view, const core::CalculationParameter& parameter,
                         const json& source, const std::map<core::RecordId, json>& pdf_inputs) {
    const std::string id = std::to_string(parameter.id);
    const auto inputs = pdf_inputs.find(parameter.id);
    // A parameter without PDF inputs falls back to an empty object. The conditional yields a
    // temporary that the const reference keeps alive until the end of the function.
    const json& info = inputs != pdf_inputs.end() ? inputs->second : json::object();
    // Two conditions must hold: the value reads as true, with false as the default for what does
    // not read, and its text is not empty.
    view["is_pdf_checked"] = core::safe_bool(lookup(source, "pdf_parameter_" + id), false) &&
                             !text_of(lookup(source, "pdf_parameter_" + id)).empty();
    view["pdf_text"] = text_of(lookup(info, "text"));
    // The names come from pdf_info_key and are stored in the view, so shown_field_names can take
    // them from there instead of building them again.
    view["pdf_text_name"] = pdf_info_key(parameter.id, "text");
    view["pdf_options"] = option_views(parameter, text_of(lookup(info, "option")));
    view["has_pdf_options"] = !view["pdf_options"].empty();
    view["pdf_option_name"] = pdf_info_key(parameter.id, "option");
}

// Builds the view of one parameter. It writes the keys common to both roles, then the formula
// part, and the PDF part for information parameters alone. Code that reads pdf_text_name or
// has_pdf_options must therefore check is_information first, as shown_field_names does.
json parameter_view(const core::CalculationParameter& parameter, const CalculationInput& input,
                    const ParameterQuantities& quantities, double line_total,
                    const std::map<core::RecordId, json>& pdf_inputs, const std::string& currency,
                    const std::set<std::string>& refused) {
    const json& source = input.fields;
    const std::string id = std::to_string(parameter.id);
    json view = json::object();
    view["id"] = parameter.id;
    view["name"] = parameter.name;
    // display_name is the name in effect for this calculation, while custom_name is the bare text
    // of the rename field. Keeping them apart lets the form show whether a name was typed.
    view["display_name"] = input_parameter_name(input, parameter.id, parameter.name);
    view["custom_name"] = text_of(lookup(source, "calculation_parameter_name_" + id));
    view["type"] = parameter.parameter_type;
    // A parameter without a category is listed under its type.
    view["category"] = parameter.category.empty() ? parameter.parameter_type : parameter.category;
    view["unit_label"] = parameter.unit_label;
    view["color"] = core::sanitize_hex_color(parameter.color, "#5b6b7a");
    view["step"] = quantity_step(parameter);
    view["is_information"] = parameter.is_information();
    view["formula_type"] = parameter.formula_type;
    // A parameter without a priced quantity counts as 0 here; parameter_views, by contrast,
    // requires an entry for each parameter it passes in.
    const auto quantity = quantities.find(parameter.id);
    const double value = quantity != quantities.end() ? quantity->second : 0.0;
    // The typed text wins over the priced quantity, so an entry is shown back as it was written.
    // With no text and a priced quantity above 0, the formatted quantity fills the field; with no
    // text and a quantity of 0 the field stays empty.
    std::string typed = text_of(lookup(source, "quantity_" + id));
    if (typed.empty() && value > 0) typed = format_parameter_quantity(parameter, value);
    view["quantity_value"] = typed;
    view["is_quantity_invalid"] = refused.contains("quantity_" + id);
    view["line_total_label"] = money(line_total, currency);

    add_formula_views(view, parameter, source, refused);
    if (parameter.is_information()) add_pdf_information(view, parameter, source, pdf_inputs);
    return view;
}

// Selection is by exact name. When the selected text is empty or names nothing in the list, no
// option is marked.
json select_options(const std::vector<std::string>& names, const std::string& selected) {
    json options = json::array();
    for (const auto& name : names)
        options.push_back({{"name", name}, {"selected", name == selected}});
    return options;
}

// Keeps the order of groups and types as the listing gives it, with the count beside each name.
json tree_view(const std::vector<IndexGroup>& groups) {
    json tree = json::array();
    for (const auto& group : groups) {
        json types = json::array();
        for (const auto& type : group.types)
            types.push_back({{"name", type.name}, {"count", type.count}});
        tree.push_back({{"name", group.name}, {"count", group.count}, {"types", std::move(types)}});
    }
    return tree;
}

// Each pair is the value sent with the form and its German label. The comparison is between a
// std::string and a C string, so it compares the characters, not the pointers.
json adjustment_choices(const std::vector<std::pair<const char*, const char*>>& choices,
                        const std::string& selected) {
    json options = json::array();
    for (const auto& [value, label] : choices) {
        options.push_back({{"value", value}, {"label", label}, {"selected", selected == value}});
    }
    return options;
}

// JSON object keys are strings, so the ids become decimal text. The std::map hands them over in
// ascending numeric order, and ordered_json keeps that order: 2 comes before 10.
json rows_by_id_map(const std::map<core::RecordId, json>& map) {
    json result = json::object();
    for (const auto& [id, value] : map) result[std::to_string(id)] = value;
    return result;
}

// The picker's suggestions show the name and carry the id; nothing else is read for them.
json customer_views(const std::vector<core::Customer>& customers) {
    json rows = json::array();
    for (const auto& customer : customers)
        rows.push_back({{"id", customer.id}, {"name", customer.name}});
    return rows;
}

// Parameter id to its non-empty formula inputs as texts, in input order.
std::map<core::RecordId, json> formula_input_texts(
    std::span<const core::CalculationParameter> parameters, const CalculationInput& input) {
    std::map<core::RecordId, json> result;
    for (const auto& parameter : parameters) {
        json values = json::object();
        // Held in a local because items() refers to the object it is called on; calling it on a
        // temporary inside the range-for could leave the loop reading a destroyed object.
        const json inputs = input_formula_inputs(input, parameter.id);
        for (const auto& [key, value] : inputs.items()) values[key] = core::value_text(value);
        // Parameters without formula inputs get no entry at all, so a reader must expect ids to be
        // missing.
        if (!values.empty()) result[parameter.id] = std::move(values);
    }
    return result;
}

// The listed articles with their typed quantities and totals, and the factors of their links.
struct ArticleViews {
    json products = json::array();
    json quantities = json::object();
    json factors = json::array();
    json manual = json::array();
};

// The priced row of each listed article, by the article's id; calculation groups are no
// article's row.
std::map<core::RecordId, const json*> article_rows_by_id(const json& rows) {
    // The pointers refer into the given rows and hold only while that array is neither changed nor
    // moved. article_views uses them up before add_price_fields moves the rows away.
    std::map<core::RecordId, const json*> row_of;
    for (const auto& row : rows) {
        const auto id = core::safe_int(lookup(row, "product_id"));
        // The mere presence of is_calculation_group excludes a row, whatever its value. If two
        // rows carry the same product id, the later one wins.
        if (id && *id > 0 && !row.contains("is_calculation_group")) row_of[*id] = &row;
    }
    return row_of;
}

// Each link's factor and manual mark travel with the form, so a quote re-calculated from
// this page prices its links as it was priced: an empty factor is the link's.
json article_link_views(const CalculatePage& page, const core::CalculationProduct& article,
                        const std::set<std::string>& refused) {
    const json& source = page.input.fields;
    const std::string id = std::to_string(article.id);
    json links = json::array();
    for (const auto& link : article.parameter_links) {
        // The key joins the article's id and the link's id, not the linked parameter's id: link 3
        // of article 7 gives "product_component_factor_7_3". Two links of one article to the same
        // parameter therefore keep separate factors.
        const std::string key = id + "_" + std::to_string(link.id);
        // The name is looked up by parameter id. A parameter that is not in the map is shown as
        // "Parameter 5", for example, so the link does not drop out of the form.
        const auto name = page.link_parameter_names.find(link.parameter_id);
        links.push_back(
            {{"parameter_name", name != page.link_parameter_names.end()
                                    ? name->second
                                    : "Parameter " + std::to_string(link.parameter_id)},
             {"factor_name", "product_component_factor_" + key},
             {"factor_value", text_of(lookup(source, "product_component_factor_" + key))},
             {"is_factor_invalid", refused.contains("product_component_factor_" + key)},
             {"default_factor", format_general(link.quantity_factor)},
             {"manual_name", "product_component_manual_" + key},
             {"is_manual", page.manual.contains({article.id, link.id})}});
    }
    return links;
}

// One listed article with its typed quantity, its total and its links.
json article_view(const CalculatePage& page, const core::CalculationProduct& article, double total,
                  const std::set<std::string>& refused) {
    const std::string id = std::to_string(article.id);
    json links = article_link_views(page, article, refused);
    // Taken before links is moved. The initializer list below is evaluated from left to right, so
    // asking links there, after its move, would no longer tell whether there were any.
    const bool has_links = !links.empty();
    return {{"id", article.id},
            {"name", article.name},
            {"item_number", article.item_number},
            {"unit_label", article.unit_label},
            {"quantity_value", text_of(lookup(page.input.fields, "product_quantity_" + id))},
            {"is_quantity_invalid", refused.contains("product_quantity_" + id)},
            {"total_label", money(total, page.currency)},
            {"links", std::move(links)},
            {"has_links", has_links}};
}

// Reads the totals from the priced rows, so it must run before add_price_fields. The product views
// it builds are later also read by shown_field_names to learn which article fields the page has.
ArticleViews article_views(const CalculatePage& page, const std::set<std::string>& refused) {
    ArticleViews views;
    const auto row_of = article_rows_by_id(page.priced.adjusted.rows);
    for (const auto& article : page.products) {
        const auto row = row_of.find(article.id);
        // A listed article without a priced row gets a total of 0.
        const double total =
            row != row_of.end() ? core::safe_number(lookup(*row->second, "line_total"), 0.0) : 0.0;
        views.products.push_back(article_view(page, article, total, refused));
        // at() throws std::out_of_range for a missing id, so each article in page.products must
        // have an entry in product_quantities, even when its quantity is 0.
        views.quantities[std::to_string(article.id)] = page.product_quantities.at(article.id);
    }
    // Factors and manual marks come from the page's own collections, not from the listed articles.
    // An entry whose article is not in page.products is therefore still passed on. The pair's
    // first part is the article's id, the second the link's id.
    for (const auto& [key, factor] : page.factors) {
        views.factors.push_back(
            {{"product_id", key.first}, {"link_id", key.second}, {"factor", factor}});
    }
    for (const auto& key : page.manual)
        views.manual.push_back({{"product_id", key.first}, {"link_id", key.second}});
    return views;
}

// The description fields with their values, as rows and by id.
struct DescriptionViews {
    json rows = json::array();
    json values = json::object();
};

// Goes by the description parameters, not by the value rows, because description_rows has entries
// for non-empty values alone. A description without a row gets an empty value and still appears as
// a field. The row's value must be a string, since get<std::string>() throws on other JSON types.
DescriptionViews description_views(const CalculatePage& page) {
    DescriptionViews views;
    for (const auto& description : page.descriptions) {
        std::string value;
        for (const auto& row : page.description_rows) {
            if (row["id"] == description.id) value = row["value"].get<std::string>();
        }
        views.values[std::to_string(description.id)] = value;
        views.rows.push_back({{"id", description.id},
                              {"name", description.name},
                              {"key", "description_parameter_" + std::to_string(description.id)},
                              {"value", value}});
    }
    return views;
}

// The keys of a calculation that the page carries: the quote's calculation source and the
// description parameters' choices.
bool is_calculation_key(std::string_view name) {
    return is_calculation_source_key(name) || name.starts_with("description_parameter_");
}

// The names of the fields the page shows for its parameters and articles.
std::set<std::string> shown_field_names(const json& parameters, const json& products) {
    std::set<std::string> shown;
    for (const auto& parameter : parameters) {
        const std::string id = text_of(parameter["id"]);
        // An information parameter has no quantity, name or formula field on the page. Its values
        // for those, if the source holds any, are not counted as shown and can be carried along as
        // hidden fields.
        if (parameter["is_information"].get<bool>()) {
            shown.insert("pdf_parameter_" + id);
            shown.insert(parameter["pdf_text_name"].get<std::string>());
            if (parameter["has_pdf_options"].get<bool>())
                shown.insert(parameter["pdf_option_name"].get<std::string>());
            continue;
        }
        shown.insert("quantity_" + id);
        shown.insert("calculation_parameter_name_" + id);
        for (const auto& field : parameter["formula_fields"])
            shown.insert(field["name"].get<std::string>());
        if (parameter["has_formula_options"].get<bool>())
            shown.insert(parameter["formula_option_name"].get<std::string>());
    }
    for (const auto& product : products) {
        shown.insert("product_quantity_" + text_of(product["id"]));
        for (const auto& link : product["links"]) {
            shown.insert(link["factor_name"].get<std::string>());
            shown.insert(link["manual_name"].get<std::string>());
        }
    }
    return shown;
}

// What the calculation holds beyond the fields the page shows (a parameter off this
// page of the list, an article the search hides, an information input without a field):
// carried as hidden fields, so posting the page or moving through the list loses nothing.
json carried_fields(const json& source, const json& parameters, const json& products) {
    const std::set<std::string> shown = shown_field_names(parameters, products);
    json carried = json::array();
    if (!source.is_object()) return carried;
    for (const auto& [name, value] : source.items()) {
        if (!is_calculation_key(name) || shown.contains(name)) continue;
        // The page's own fields for these stand elsewhere in the form.
        if (name.starts_with("description_parameter_") || name.starts_with("global_adjustment_") ||
            name == "currency" || name == "calculation_product_name" ||
            name == "calculation_product_base_quantity" || name == "calculation_duplicates_json")
            continue;
        std::string text = text_of(value);
        // Empty values are dropped, so a hidden field always has content.
        if (text.empty()) continue;
        carried.push_back({{"name", name}, {"value", std::move(text)}});
    }
    return carried;
}

// The fields of the query that did not read, by name and as the page lists them.
struct RefusedViews {
    // The set serves the quick checks by name in the parameter and article views. The list beside
    // it keeps the page's order and its messages; a field refused twice stands once in the set and
    // twice in the list.
    std::set<std::string> fields;
    json views = json::array();
};

RefusedViews refused_views(const CalculatePage& page) {
    RefusedViews refused;
    for (const auto& field : page.refused) {
        refused.fields.insert(field.field);
        refused.views.push_back({{"field", field.field}, {"message", field.message}});
    }
    return refused;
}

void add_refused_fields(json& view, const RefusedViews& refused) {
    view["has_refused_fields"] = !refused.views.empty();
    view["refused_fields"] = refused.views;
    // These two fields belong to no parameter or article, so their marks are set here on the
    // page's own view.
    view["is_global_adjustment_invalid"] = refused.fields.contains("global_adjustment_value");
    view["is_base_quantity_invalid"] = refused.fields.contains("calculation_product_base_quantity");
}

// The priced parameters as the page and its script show them.
struct ParameterViews {
    // views holds the full view of each parameter, script the few facts the page's script needs.
    // quantities and names are keyed by the id as text, and selected lists ids alone.
    json views = json::array();
    json selected = json::array();
    json quantities = json::object();
    json names = json::object();
    json script = json::array();
    std::map<core::RecordId, json> pdf_inputs;
};

// Needs the priced rows in place, since the line totals are summed from them. Everything is
// gathered in one pass, so the lists share the order of priced.parameters.
ParameterViews parameter_views(const CalculatePage& page, const std::set<std::string>& refused) {
    const PricedCalculation& priced = page.priced;
    ParameterViews views;
    // Read once for all parameters and kept in the result: parameter_view takes its PDF texts from
    // it, and add_parameter_fields later writes it out as pdf_info_inputs.
    views.pdf_inputs = pdf_info_inputs_from_source(priced.parameters, page.input.fields);
    const std::map<std::string, double> totals = parameter_line_totals(priced.adjusted.rows);
    for (const auto& parameter : priced.parameters) {
        const std::string id = std::to_string(parameter.id);
        // at() throws if a priced parameter has no quantity, so pricing must supply one for each,
        // 0 included.
        const double quantity = priced.quantities.at(parameter.id);
        const auto total = totals.find(id);
        views.views.push_back(parameter_view(parameter, page.input, priced.quantities,
                                             total != totals.end() ? total->second : 0.0,
                                             views.pdf_inputs, page.currency, refused));
        views.quantities[id] = quantity;
        views.names[id] = input_parameter_name(page.input, parameter.id, parameter.name);
        // Information parameters are not selected by quantity, even when theirs is above 0.
        if (!parameter.is_information() && quantity > 0) views.selected.push_back(parameter.id);
        views.script.push_back({{"id", parameter.id},
                                {"name", parameter.name},
                                {"unit_label", parameter.unit_label},
                                {"formula_type", parameter.formula_type},
                                {"is_information", parameter.is_information()}});
    }
    return views;
}

// Copies from the parameter views instead of moving, because the caller still needs quantities,
// names and script afterwards.
void add_parameter_fields(json& view, const ParameterViews& parameters, const CalculatePage& page) {
    view["parameters"] = parameters.views;
    view["all_parameters"] = parameters.views;
    view["has_parameters"] = !page.priced.parameters.empty();
    view["selected_parameters"] = parameters.selected;
    view["selected_pdf_parameter_ids"] = json::array();
    view["pdf_info_inputs"] = rows_by_id_map(parameters.pdf_inputs);
    view["formula_inputs"] =
        rows_by_id_map(formula_input_texts(page.priced.parameters, page.input));
    json units = json::array();
    // Only the names of the units go to the page; their conversion factors are left behind.
    for (const auto& [unit, factor] : DIMENSION_UNITS) units.push_back(std::string(unit));
    view["dimension_units"] = std::move(units);
}

void add_article_fields(json& view, ArticleViews articles, const CalculatePage& page) {
    view["products"] = std::move(articles.products);
    view["has_products"] = !page.products.empty();
    view["product_quantities"] = std::move(articles.quantities);
    view["product_component_factors"] = std::move(articles.factors);
    view["product_component_manual_factors"] = std::move(articles.manual);
}

// The list's counts, paging and filters with their choices.
void add_listing_fields(json& view, const ParameterListing& listing) {
    // The choices come from the listing's tree. A type can occur in several groups but is offered
    // once, at its first place: groups with the types x, y and then y, z give x, y, z. Category
    // names are taken one per group without such a check.
    std::vector<std::string> category_names;
    std::vector<std::string> type_names;
    for (const auto& group : listing.tree) {
        category_names.push_back(group.name);
        for (const auto& t : group.types) {
            if (std::find(type_names.begin(), type_names.end(), t.name) == type_names.end())
                type_names.push_back(t.name);
        }
    }
    view["all_parameter_count"] = listing.total;
    view["filtered_parameter_count"] = listing.filtered;
    view["pagination"] = listing.pagination;
    view["has_pages"] = listing.has_pages;
    view["parameter_groups"] = tree_view(listing.tree);
    view["category_options"] = select_options(category_names, listing.category);
    view["type_options"] = select_options(type_names, listing.type);
    view["selected_category"] = listing.category;
    view["selected_type"] = listing.type;
    view["q"] = listing.q;
}

// The priced rows (moved out of the page), the global adjustment and the totals.
void add_price_fields(json& view, json quantities, CalculatePage& page) {
    PricedCalculation& priced = page.priced;
    const PriceAdjustment& global = priced.global_adjustment;
    const std::string& currency = page.currency;
    view["items"] = std::move(priced.adjusted.rows);
    view["quantities"] = std::move(quantities);
    view["line_adjustments"] = json::object();
    view["global_adjustment"] = {
        {"kind", global.kind}, {"mode", global.mode}, {"value", global.value}};
    // The text as typed, kept beside the parsed value in global_adjustment, so the field can show
    // an entry that did not read as a number.
    view["global_adjustment_value_text"] =
        text_of(lookup(page.input.fields, "global_adjustment_value"));
    view["adjustment_kinds"] = adjustment_choices(
        {{"none", "Keine"}, {"discount", "Rabatt"}, {"surcharge", "Zuschlag"}}, global.kind);
    view["adjustment_modes"] =
        adjustment_choices({{"percent", "Prozent"}, {"amount", "Betrag"}}, global.mode);
    view["subtotal"] = priced.adjusted.subtotal;
    view["global_adjustment_amount"] = priced.adjusted.global_amount;
    view["total"] = priced.adjusted.total;
    view["subtotal_label"] = money(priced.adjusted.subtotal, currency);
    view["global_adjustment_label"] = money(priced.adjusted.global_amount, currency);
    view["total_label"] = money(priced.adjusted.total, currency);
    view["currency"] = currency;
    // The sentence is built for any count and has a singular form for 1. For 0 it is built as
    // well, but has_hidden_priced_articles is then false, which tells the page that there is
    // nothing to announce.
    const std::size_t hidden = page.hidden_priced_articles;
    view["has_hidden_priced_articles"] = hidden > 0;
    view["hidden_priced_articles_text"] =
        hidden == 1
            ? std::string("Darin enthalten: 1 ausgeblendeter Artikel mit Menge.")
            : "Darin enthalten: " + std::to_string(hidden) + " ausgeblendete Artikel mit Menge.";
}

// The quote options, the customer picker and the document presets.
void add_document_fields(json& view, CalculatePageExtras extras) {
    view["document_options"] = std::move(extras.document_options);
    view["customers"] = customer_views(extras.customers);
    view["has_customers"] = !view["customers"].empty();
    view["document_presets"] = std::move(extras.document_presets);
    view["has_document_presets"] = !view["document_presets"].empty();
    // Written from the copy already in the view, because the presets in extras have been moved out
    // by then.
    view["document_presets_json"] = core::write_json(view["document_presets"]);
}

// The first MAX_GROUPS groups of the calculation as the page's script takes them.
json recalculation_groups(const std::string& groups_json) {
    json groups = json::array();
    // Text that does not parse, or that parses to something other than an array, gives an empty
    // list instead of an error. Groups beyond MAX_GROUPS are cut off from the end.
    if (const auto parsed = core::parse_json(groups_json); parsed && parsed->is_array()) {
        for (std::size_t i = 0; i < parsed->size() && i < MAX_GROUPS; ++i)
            groups.push_back((*parsed)[i]);
    }
    return groups;
}

// The quote's detail texts the form carries beyond the customer fields and the terms, in
// the order the form shows them.
struct QuoteText {
    // The key is both the name of the detail in the quote and the name of the field in the form.
    const char* key;
    const char* label;
};
constexpr std::array<QuoteText, 5> QUOTE_TEXTS{
    {{"included_text", "Inbegriffen"},
     {"excluded_text", "Nicht inbegriffen"},
     {"customer_requirements", "Anforderungen des Kunden"},
     {"terms_text", "Bedingungen"},
     {"acceptance_text", "Auftragsbestätigung"}}};

// The quote part of the form: a re-calculated quote's customer, texts, tax and validity, so
// that posting the page changes only its prices; else the fields of a new quote. A detail
// the quote does not hold is left out of the form, so the quote gets the default as before.
// The customer link travels only for an active customer (else the quote keeps its link).
void add_quote_form_fields(json& view, const std::optional<core::Quote>& quote,
                           const CalculatePageExtras& extras) {
    const json& options = extras.document_options;
    json form = json::object();
    // A new quote takes its two terms from the document options and has no detail texts. The
    // function ends here, so customer_picker_id and the has_* marks are not set; a reader must
    // check has_recalculation_quote first.
    if (!quote) {
        form["title"] = "Zavovez";
        form["payment_terms"] = text_of(lookup(options, "payment_terms"));
        form["delivery_terms"] = text_of(lookup(options, "delivery_terms"));
        form["texts"] = json::array();
        view["quote_form"] = std::move(form);
        return;
    }
    // Details that are not an object count as empty, so the contains() checks below answer false
    // for them.
    const json& details = quote->details.is_object() ? quote->details : json::object();
    form["customer"] = quote->customer;
    std::string picker_id;
    // The quote's customer must be among the given customers to be preselected. Otherwise the
    // picker id stays empty, while the customer's name still goes into the form.
    if (quote->customer_id && std::any_of(extras.customers.begin(), extras.customers.end(),
                                          [&](const core::Customer& customer) {
                                              return customer.id == *quote->customer_id;
                                          }))
        picker_id = std::to_string(*quote->customer_id);
    view["customer_picker_id"] = picker_id;
    for (const char* key : {"customer_address", "customer_contact", "customer_email",
                            "customer_phone", "subject", "payment_terms", "delivery_terms"})
        form[key] = text_of(lookup(details, key));
    form["title"] = quote->title;
    // The has_* marks tell a detail the quote does not hold from one it holds with an empty value;
    // the text alone could not show that difference.
    form["has_valid_until"] = details.contains("valid_until");
    form["valid_until"] = text_of(lookup(details, "valid_until"));
    form["has_tax_mode"] = details.contains("tax_mode");
    form["is_not_vat"] = text_of(lookup(details, "tax_mode")) == "not_vat";
    const json& rate = lookup(details, "tax_rate");
    form["has_tax_rate"] = details.contains("tax_rate");
    // A rate stored as a number gets the plain number format, one stored as text is passed on as
    // it is.
    form["tax_rate"] =
        rate.is_number() ? core::plain_number_text(rate.get<double>()) : text_of(rate);
    json texts = json::array();
    for (const auto& text : QUOTE_TEXTS) {
        // Checks for the key, not for its content: a text the quote holds as empty still gets its
        // field, so posting the form keeps it empty.
        if (!details.contains(text.key)) continue;
        texts.push_back(
            {{"name", text.key}, {"label", text.label}, {"value", text_of(details[text.key])}});
    }
    form["texts"] = std::move(texts);
    view["quote_form"] = std::move(form);
}

// Without a quote the details are an empty object and recalculation_quote is not set. The groups
// are written in both cases, since a new calculation can have them too.
void add_recalculation_fields(json& view, const std::optional<core::Quote>& quote,
                              const json& groups) {
    if (quote) {
        view["recalculation_quote"] = {{"id", quote->id},
                                       {"number", quote->number},
                                       {"title", quote->title},
                                       {"customer", quote->customer}};
        view["recalculation_details"] =
            quote->details.is_object() ? quote->details : json::object();
    } else {
        view["recalculation_details"] = json::object();
    }
    view["has_recalculation_quote"] = quote.has_value();
    view["recalculation_groups"] = groups;
}

// The calculation's own name, base quantity and the parameters' names.
void add_calculation_fields(json& view, const CalculationInput& input, json names) {
    const json& source = input.fields;
    const std::string base_quantity = text_of(lookup(source, "calculation_product_base_quantity"));
    view["calculation_product_name"] = text_of(lookup(source, "calculation_product_name"));
    // The default of 1 applies to display alone; has_calculation_product_base_quantity goes by
    // what was typed. Nothing typed gives "1" and false, "5" gives "5" and true.
    view["calculation_product_base_quantity"] =
        base_quantity.empty() ? std::string("1") : base_quantity;
    view["calculation_parameter_names"] = std::move(names);
    view["has_calculation_product_base_quantity"] = !stripped(base_quantity).empty();
}

void add_description_fields(json& view, const CalculatePage& page) {
    DescriptionViews descriptions = description_views(page);
    view["description_parameters"] = std::move(descriptions.rows);
    view["has_description_parameters"] = !page.descriptions.empty();
    view["description_values"] = std::move(descriptions.values);
    view["description_value_rows"] = page.description_rows;
}

}  // namespace

// The amount passes through finite_or_zero before it is formatted. The money labels in this view
// are all made here, so they share one treatment.
std::string money(double amount, const std::string& currency) {
    return core::format_money(finite_or_zero(amount), currency);
}

// The parts of a row that carry parameter totals: an article row's components, else
// the row itself.
std::vector<const json*> priced_parts(const json& row) {
    std::vector<const json*> parts;
    const json& components = lookup(row, "components");
    // The pointers refer into the given row, which must outlive them unchanged. An article row
    // with an empty components array has no parts and adds nothing, even if it has a line total of
    // its own.
    if (components.is_array()) {
        for (const auto& component : components) parts.push_back(&component);
    } else {
        parts.push_back(&row);
    }
    return parts;
}

// The line total of each parameter among the rows (components of article rows count).
std::map<std::string, double> parameter_line_totals(const json& rows) {
    // Amounts are collected in a DecimalSum per parameter and turned into double once at the end,
    // instead of being added up as doubles. For example, a row of parameter 4 with 10.00 and an
    // article component of parameter 4 with 2.50 give totals["4"] = 12.5.
    std::map<std::string, DecimalSum> sums;
    for (const auto& row : rows) {
        for (const json* part : priced_parts(row)) {
            const auto id = core::safe_int(lookup(*part, "parameter_id"));
            // Parts without a readable parameter id, or with id 0, belong to no parameter and are
            // left out of the totals.
            if (!id || *id == 0) continue;
            sums[std::to_string(*id)].add(core::safe_number(lookup(*part, "line_total"), 0.0));
        }
    }
    std::map<std::string, double> totals;
    for (const auto& [id, sum] : sums) totals[id] = sum.value();
    return totals;
}

// Builds the whole view; use it once per page, as the priced rows are gone afterwards. The order
// of the calls matters: the parameter and article views read the rows before add_price_fields
// moves them, and add_quote_form_fields reads the extras before add_document_fields takes them.
json calculate_page_view(const core::User& user, CalculatePage& page, CalculatePageExtras extras) {
    const RefusedViews refused = refused_views(page);
    ParameterViews parameters = parameter_views(page, refused.fields);
    ArticleViews articles = article_views(page, refused.fields);
    // Parsed once and used three times below, so the view, the hidden form text and the script
    // state hold the same groups, all cut to the same maximum.
    const json groups = recalculation_groups(page.input.groups_json);

    json view = object_with_room(80);
    view["page_title"] = "Kalkulation";
    view["user"] = core::user_view(user);
    add_refused_fields(view, refused);
    // Must come before add_article_fields, which takes over the article views that are read here.
    view["carried_fields"] = carried_fields(page.input.fields, parameters.views, articles.products);
    add_article_fields(view, std::move(articles), page);
    add_parameter_fields(view, parameters, page);
    add_listing_fields(view, page.listing);
    add_price_fields(view, std::move(parameters.quantities), page);
    add_quote_form_fields(view, page.quote, extras);
    add_document_fields(view, std::move(extras));
    add_recalculation_fields(view, page.quote, groups);
    // Moves the names out of the parameter views, which is possible because add_parameter_fields
    // has finished with them.
    add_calculation_fields(view, page.input, std::move(parameters.names));
    add_description_fields(view, page);
    view["calculation_duplicates_json"] = core::write_json(groups);
    // The script gets its state as one JSON text: the short parameter entries and the groups,
    // separate from the larger views used to draw the page.
    view["script_state"] =
        core::write_json({{"parameters", std::move(parameters.script)}, {"groups", groups}});
    return view;
}

}  // namespace zelmo::calculation
