#include "app/calculation/calculate/calculate_routes.h"
#include "app/calculation/catalogue/standard_parameters.h"
#include "app/calculation/pricing/json_lookup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/calculate/calculate_source.h"
#include "app/calculation/calculate/calculation_groups.h"
#include "app/calculation/catalogue/calculation_products.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/document_options.h"
#include "app/core/records/models.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/json_text.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t MAX_PREVIEW_CURRENCY_CHARACTERS = 8;
constexpr std::size_t MAX_PRODUCT_NAME_CHARACTERS = 160;

std::string text_of(const json& value) { return core::value_text(value); }

std::string stripped(std::string_view text) { return std::string(core::strip_whitespace(text)); }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// NaN and infinities never reach a price: they read as no value, so every reader falls
// back to its default. A finite number beyond the limit stays, so the pricing refuses it.
json finite_value(const json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return json();
    return value;
}

// A quantity of an article saved from a calculation, as its page field was typed: a text
// by the Swiss rule, a JSON number as it is; non-finite numbers are no value, a flag 1 or
// 0, a negative quantity 0. What does not read or lies beyond 1e12 is refused (400).
std::optional<double> typed_json_quantity(const json& value, const std::string& subject) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    std::optional<double> number;
    if (value.is_number()) {
        const double read = value.get<double>();
        if (!std::isfinite(read)) return std::nullopt;
        if (std::fabs(read) > core::MAX_TYPED_NUMBER)
            throw core::HttpError(400, core::out_of_range_message(subject));
        number = read;
    } else if (value.is_string()) {
        number =
            core::typed_number(value.get_ref<const std::string&>(), core::NumberField{subject});
    }
    if (!number) return std::nullopt;
    return std::max(*number, 0.0);
}

// JSON numbers too large for a double (1e400) become null, so such a body still reads
// and the number counts as no value; texts are copied unchanged.
std::string overflowing_numbers_as_null(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() &&
                   std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
                ++end;
            const std::string token(text.substr(i, end - i));
            const double value = std::strtod(token.c_str(), nullptr);
            out += std::isinf(value) ? std::string("null") : token;
            i = end - 1;
            continue;
        }
        out += c;
    }
    return out;
}

std::optional<json> parse_body(const std::string& body) {
    if (auto parsed = core::parse_json(body)) return parsed;
    return core::parse_json(overflowing_numbers_as_null(body));
}

// ---- the description values shared by the page and the preview -------------------------

json description_values(core::DbSession& session, const core::User& user, const json& source,
                        const std::vector<core::DescriptionParameter>& descriptions) {
    return description_values_from_source(source, descriptions, [&] {
        return active_description_calculation_parameters(session, user);
    });
}

// ---- page view ----------------------------------------------------------------------------

struct FormulaField {
    const char* key;
    const char* label;
};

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

std::string money(double amount, const std::string& currency) {
    return core::format_money(finite_or_zero(amount), currency);
}

json parameter_view(const core::CalculationParameter& parameter, const json& source,
                    const CalculationInput& input, const ParameterQuantities& quantities,
                    double line_total, const std::map<core::RecordId, json>& pdf_inputs,
                    const std::string& currency) {
    const std::string id = std::to_string(parameter.id);
    json view = json::object();
    view["id"] = parameter.id;
    view["name"] = parameter.name;
    view["display_name"] = input_parameter_name(input, parameter.id, parameter.name);
    view["custom_name"] = text_of(lookup(source, "calculation_parameter_name_" + id));
    view["type"] = parameter.parameter_type;
    view["category"] = parameter.category.empty() ? parameter.parameter_type : parameter.category;
    view["unit_label"] = parameter.unit_label;
    view["color"] = core::sanitize_hex_color(parameter.color, "#5b6b7a");
    view["step"] = quantity_step(parameter);
    view["is_information"] = parameter.is_information();
    view["formula_type"] = parameter.formula_type;
    const auto quantity = quantities.find(parameter.id);
    const double value = quantity != quantities.end() ? quantity->second : 0.0;
    std::string typed = text_of(lookup(source, "quantity_" + id));
    if (typed.empty() && value > 0) typed = format_parameter_quantity(parameter, value);
    view["quantity_value"] = typed;
    view["line_total_label"] = money(line_total, currency);

    json fields = json::array();
    for (const auto& field : formula_fields(parameter.formula_type)) {
        const std::string name = "formula_" + id + "_" + field.key;
        fields.push_back({{"name", name},
                          {"label", field.label},
                          {"value", text_of(lookup(source, name))},
                          {"is_unit", std::string_view(field.key).ends_with("unit")}});
    }
    const std::string chosen = text_of(lookup(source, "formula_" + id + "_option"));
    json options = option_views(parameter, chosen);
    view["has_formula"] = !fields.empty();
    view["formula_fields"] = std::move(fields);
    view["has_formula_options"] = !options.empty() && parameter.formula_type != "direct";
    view["formula_option_name"] = "formula_" + id + "_option";
    view["formula_options"] = std::move(options);

    if (parameter.is_information()) {
        const auto inputs = pdf_inputs.find(parameter.id);
        const json& info = inputs != pdf_inputs.end() ? inputs->second : json::object();
        view["is_pdf_checked"] = core::safe_bool(lookup(source, "pdf_parameter_" + id), false) &&
                                 !text_of(lookup(source, "pdf_parameter_" + id)).empty();
        view["pdf_text"] = text_of(lookup(info, "text"));
        view["pdf_text_name"] = pdf_info_key(parameter.id, "text");
        view["pdf_options"] = option_views(parameter, text_of(lookup(info, "option")));
        view["has_pdf_options"] = !view["pdf_options"].empty();
        view["pdf_option_name"] = pdf_info_key(parameter.id, "option");
    }
    return view;
}

json select_options(const std::vector<std::string>& names, const std::string& selected) {
    json options = json::array();
    for (const auto& name : names)
        options.push_back({{"name", name}, {"selected", name == selected}});
    return options;
}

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

json adjustment_choices(const std::vector<std::pair<const char*, const char*>>& choices,
                        const std::string& selected) {
    json options = json::array();
    for (const auto& [value, label] : choices) {
        options.push_back({{"value", value}, {"label", label}, {"selected", selected == value}});
    }
    return options;
}

json rows_by_id_map(const std::map<core::RecordId, json>& map) {
    json result = json::object();
    for (const auto& [id, value] : map) result[std::to_string(id)] = value;
    return result;
}

// The parts of a row that carry parameter totals: an article row's components, else
// the row itself.
std::vector<const json*> priced_parts(const json& row) {
    std::vector<const json*> parts;
    const json& components = lookup(row, "components");
    if (components.is_array()) {
        for (const auto& component : components) parts.push_back(&component);
    } else {
        parts.push_back(&row);
    }
    return parts;
}

// The line total of each parameter among the rows (components of article rows count).
std::map<std::string, double> parameter_line_totals(const json& rows) {
    std::map<std::string, double> totals;
    for (const auto& row : rows) {
        for (const json* part : priced_parts(row)) {
            const auto id = core::safe_int(lookup(*part, "parameter_id"));
            if (!id || *id == 0) continue;
            totals[std::to_string(*id)] += core::safe_number(lookup(*part, "line_total"), 0.0);
        }
    }
    return totals;
}

json customer_views(const std::vector<core::Customer>& customers) {
    json rows = json::array();
    for (const auto& customer : customers) {
        rows.push_back({{"id", customer.id},
                        {"name", customer.name},
                        {"address", customer.address},
                        {"contact", customer.contact},
                        {"email", customer.email},
                        {"phone", customer.phone}});
    }
    return rows;
}

// A calculation the pricing refuses answers 400 with its German message.
template <class Price>
auto priced_or_400(Price&& price) {
    try {
        return price();
    } catch (const CalculationInputError& refused) {
        throw core::HttpError(400, refused.what());
    }
}

core::Response calculate_page(core::RequestContext& ctx, const CalculateRouteServices& services) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    // The ready-made calculation aids are there before the list is read.
    if (ensure_standard_formula_parameters(db, user)) db.commit();
    const core::FormData& query = ctx.request.query;

    json source = form_keys_from_form(query);
    read_typed_fields(db, user, source);
    std::optional<core::Quote> quote;
    if (const auto quote_id = core::safe_int(query.get("recalculate_quote_id").value_or(""));
        quote_id && *quote_id != 0) {
        quote = user_quote(db, user, *quote_id);
        if (!quote) throw core::HttpError(404, "Offerte nicht gefunden");
        const bool holds_calculation = std::any_of(
            query.fields().begin(), query.fields().end(), [](const core::FormField& field) {
                return starts_with(field.name, "quantity_") ||
                       starts_with(field.name, "pdf_parameter_") ||
                       starts_with(field.name, "product_quantity_") ||
                       field.name == "calculation_duplicates_json";
            });
        if (!holds_calculation) {
            if (query.get("new_calculation").value_or("") == "1") {
                source = json::object();
                source["recalculate_quote_id"] = std::to_string(quote->id);
                source["currency"] = quote->currency.empty() ? std::string("CHF") : quote->currency;
            } else {
                source = quote_recalculation_source(db, user, *quote);
                source["recalculate_quote_id"] = std::to_string(quote->id);
            }
        }
    }

    const std::vector<core::DescriptionParameter> descriptions =
        description_parameter_rows(db, user);
    const json description_rows = description_values(db, user, source, descriptions);

    // The parameter list through the index; a search ignores both filters.
    const IndexEntryPtr index = parameter_index(db, user);
    const std::string q = stripped(query.get("q").value_or(""));
    const std::string category = q.empty() ? stripped(query.get("category").value_or("")) : "";
    const std::string type = q.empty() ? stripped(query.get("parameter_type").value_or("")) : "";
    const std::vector<core::RecordId> filtered =
        filtered_parameter_ids(*index, q, category, type, "calculation");
    const std::int64_t requested_page = ctx.params.integer("page").value_or(1);
    json pagination = core::pagination_context(filtered.size(), requested_page, ctx.request,
                                               "/calculate", PARAMETER_PAGE_SIZE);
    const core::PageWindow window =
        core::page_window(filtered.size(), requested_page, PARAMETER_PAGE_SIZE);
    const std::vector<core::RecordId> page_ids(
        filtered.begin() + static_cast<std::ptrdiff_t>(window.first),
        filtered.begin() + static_cast<std::ptrdiff_t>(window.last));

    ArticleCatalogue catalogue = article_catalogue(db, user);
    const std::vector<core::CalculationProduct> products =
        filter_products(catalogue, q, category, type);
    std::string currency = text_of(lookup(source, "currency"));
    if (currency.empty()) currency = "CHF";

    const CalculationInput input = read_calculation_input(source);
    PricedCalculation priced = priced_or_400([&] {
        return price_calculation_source(db, user, input, products, catalogue, currency, page_ids);
    });
    const json& rows = priced.adjusted.rows;

    const auto categories = category_rows(db, user);
    const auto subcategories = subcategory_rows(db, user);
    const std::vector<IndexGroup> tree =
        parameter_index_group_tree(*index, &categories, &subcategories, "calculation");
    std::vector<std::string> category_names;
    std::vector<std::string> type_names;
    for (const auto& group : tree) {
        category_names.push_back(group.name);
        for (const auto& t : group.types) {
            if (std::find(type_names.begin(), type_names.end(), t.name) == type_names.end())
                type_names.push_back(t.name);
        }
    }

    const std::map<core::RecordId, json> pdf_inputs =
        pdf_info_inputs_from_source(priced.parameters, source);
    const std::map<std::string, double> totals = parameter_line_totals(rows);
    json parameter_views = json::array();
    json selected = json::array();
    json quantities = json::object();
    json names = json::object();
    json script_parameters = json::array();
    for (const auto& parameter : priced.parameters) {
        const std::string id = std::to_string(parameter.id);
        const double quantity = priced.quantities.at(parameter.id);
        const auto total = totals.find(id);
        parameter_views.push_back(parameter_view(parameter, source, input, priced.quantities,
                                                 total != totals.end() ? total->second : 0.0,
                                                 pdf_inputs, currency));
        quantities[id] = quantity;
        names[id] = input_parameter_name(input, parameter.id, parameter.name);
        if (!parameter.is_information() && quantity > 0) selected.push_back(parameter.id);
        script_parameters.push_back({{"id", parameter.id},
                                     {"name", parameter.name},
                                     {"unit_label", parameter.unit_label},
                                     {"formula_type", parameter.formula_type},
                                     {"is_information", parameter.is_information()}});
    }

    const auto product_quantities =
        priced_or_400([&] { return input_product_quantities(input, products); });
    const auto factors =
        priced_or_400([&] { return input_component_factors(input, products, catalogue.lookup); });
    const auto manual = input_manual_components(input, products);
    std::map<core::RecordId, const json*> product_row_of;
    for (const auto& row : rows) {
        const auto id = core::safe_int(lookup(row, "product_id"));
        if (id && *id > 0 && !row.contains("is_calculation_group")) product_row_of[*id] = &row;
    }
    json product_views = json::array();
    json product_quantities_view = json::object();
    json factors_view = json::array();
    json manual_view = json::array();
    for (const auto& article : products) {
        const std::string id = std::to_string(article.id);
        const auto row = product_row_of.find(article.id);
        const double total = row != product_row_of.end()
                                 ? core::safe_number(lookup(*row->second, "line_total"), 0.0)
                                 : 0.0;
        std::string typed = text_of(lookup(source, "product_quantity_" + id));
        product_views.push_back({{"id", article.id},
                                 {"name", article.name},
                                 {"item_number", article.item_number},
                                 {"unit_label", article.unit_label},
                                 {"quantity_value", typed},
                                 {"total_label", money(total, currency)}});
        product_quantities_view[id] = product_quantities.at(article.id);
    }
    for (const auto& [key, factor] : factors) {
        factors_view.push_back(
            {{"product_id", key.first}, {"link_id", key.second}, {"factor", factor}});
    }
    for (const auto& key : manual)
        manual_view.push_back({{"product_id", key.first}, {"link_id", key.second}});

    const core::PdfSettings pdf_settings = core::pdf_settings_for(db, user);
    json options = core::document_options_for_type(pdf_settings.document_options, "quote");

    json recalculation_groups = json::array();
    if (const auto groups =
            core::parse_json(text_of(lookup(source, "calculation_duplicates_json")));
        groups && groups->is_array()) {
        for (std::size_t i = 0; i < groups->size() && i < MAX_GROUPS; ++i)
            recalculation_groups.push_back((*groups)[i]);
    }
    const std::string base_quantity = text_of(lookup(source, "calculation_product_base_quantity"));

    json description_views = json::array();
    json description_values_map = json::object();
    for (const auto& description : descriptions) {
        std::string value;
        for (const auto& row : description_rows) {
            if (row["id"] == description.id) value = row["value"].get<std::string>();
        }
        description_values_map[std::to_string(description.id)] = value;
        description_views.push_back(
            {{"id", description.id},
             {"name", description.name},
             {"key", "description_parameter_" + std::to_string(description.id)},
             {"value", value}});
    }

    const PriceAdjustment& global = priced.global_adjustment;
    json view = object_with_room(80);
    view["page_title"] = "Kalkulation";
    view["user"] = core::user_view(user);
    view["products"] = std::move(product_views);
    view["has_products"] = !products.empty();
    view["product_quantities"] = std::move(product_quantities_view);
    view["product_component_factors"] = std::move(factors_view);
    view["product_component_manual_factors"] = std::move(manual_view);
    view["parameters"] = parameter_views;
    view["all_parameters"] = std::move(parameter_views);
    view["has_parameters"] = !priced.parameters.empty();
    view["selected_parameters"] = std::move(selected);
    view["selected_pdf_parameter_ids"] = json::array();
    view["pdf_info_inputs"] = rows_by_id_map(pdf_inputs);
    view["formula_inputs"] = rows_by_id_map(formula_inputs_from_source(priced.parameters, source));
    json units = json::array();
    for (const auto& [unit, factor] : DIMENSION_UNITS) units.push_back(std::string(unit));
    view["dimension_units"] = std::move(units);
    view["all_parameter_count"] = index->total;
    view["filtered_parameter_count"] = filtered.size();
    view["pagination"] = std::move(pagination);
    view["has_pages"] = window.total_pages > 1;
    view["parameter_groups"] = tree_view(tree);
    view["category_options"] = select_options(category_names, category);
    view["type_options"] = select_options(type_names, type);
    view["selected_category"] = category;
    view["selected_type"] = type;
    view["q"] = q;
    view["items"] = std::move(priced.adjusted.rows);
    view["quantities"] = std::move(quantities);
    view["line_adjustments"] = json::object();
    view["global_adjustment"] = {
        {"kind", global.kind}, {"mode", global.mode}, {"value", global.value}};
    view["global_adjustment_value_text"] = text_of(lookup(source, "global_adjustment_value"));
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
    view["document_options"] = std::move(options);
    view["customers"] =
        services.customer_rows ? customer_views(services.customer_rows(db, user)) : json::array();
    view["has_customers"] = !view["customers"].empty();
    view["document_presets"] = document_preset_rows(db, user);
    view["has_document_presets"] = !view["document_presets"].empty();
    view["document_presets_json"] = core::write_json(view["document_presets"]);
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
    view["recalculation_groups"] = recalculation_groups;
    view["calculation_product_name"] = text_of(lookup(source, "calculation_product_name"));
    view["calculation_product_base_quantity"] =
        base_quantity.empty() ? std::string("1") : base_quantity;
    view["calculation_parameter_names"] = std::move(names);
    view["has_calculation_product_base_quantity"] = !stripped(base_quantity).empty();
    view["description_parameters"] = std::move(description_views);
    view["has_description_parameters"] = !descriptions.empty();
    view["description_values"] = std::move(description_values_map);
    view["description_value_rows"] = description_rows;
    view["calculation_duplicates_json"] = core::write_json(recalculation_groups);
    view["script_state"] = core::write_json(
        {{"parameters", std::move(script_parameters)}, {"groups", recalculation_groups}});
    return core::page_response(ctx, "calculate.html", view);
}

// ---- preview ------------------------------------------------------------------------------

core::Response calculate_preview(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    const auto body = parse_body(ctx.request.body);
    if (!body) throw core::HttpError(400, "Ungültige Kalkulationsdaten");
    if (!body->is_object() || body->size() > MAX_PREVIEW_KEYS)
        throw core::HttpError(400, "Zu viele Kalkulationsdaten");
    json source = json::object();
    for (const auto& [key, value] : body->items()) {
        if (value.is_object() || value.is_array()) continue;
        source[key] = finite_value(value);
    }
    core::DbSession& db = core::request_db(ctx);
    read_typed_fields(db, user, source);
    const std::vector<core::DescriptionParameter> descriptions =
        description_parameter_rows(db, user);
    json description_rows = description_values(db, user, source, descriptions);
    std::string currency(
        core::utf8_truncate(text_of(lookup(source, "currency")), MAX_PREVIEW_CURRENCY_CHARACTERS));
    if (currency.empty()) currency = "CHF";

    ArticleCatalogue catalogue = article_catalogue(db, user);
    const CalculationInput input = read_calculation_input(source);
    PricedCalculation priced = priced_or_400([&] {
        return price_calculation_source(db, user, input, catalogue.articles, catalogue, currency);
    });
    const json& rows = priced.adjusted.rows;

    json parameter_totals = json::object();
    for (const auto& [id, total] : parameter_line_totals(rows))
        parameter_totals[id] = money(total, currency);
    json instance_totals = json::object();
    for (const auto& row : rows) {
        for (const json* part : priced_parts(row)) {
            const auto id = core::safe_int(lookup(*part, "parameter_id"));
            if (!id || *id == 0) continue;
            const std::string instance =
                stripped(text_of(lookup(*part, "calculation_instance_id")));
            if (!instance.empty())
                instance_totals[instance] =
                    money(core::safe_number(lookup(*part, "line_total"), 0.0), currency);
        }
    }
    json product_totals = json::object();
    json product_unit_prices = json::object();
    for (const auto& article : catalogue.articles) {
        product_totals[std::to_string(article.id)] = money(0.0, currency);
    }
    for (const auto& row : rows) {
        const auto id = core::safe_int(lookup(row, "product_id"));
        if (!id || *id <= 0) continue;
        const std::string key = std::to_string(*id);
        product_totals[key] = money(core::safe_number(lookup(row, "line_total"), 0.0), currency);
        product_unit_prices[key] = core::format_unit_price(
            finite_or_zero(core::safe_number(lookup(row, "unit_price"), 0.0)), currency);
    }

    json answer = object_with_room(16);
    answer["items"] = std::move(priced.adjusted.rows);
    answer["subtotal"] = priced.adjusted.subtotal;
    answer["subtotal_label"] = money(priced.adjusted.subtotal, currency);
    answer["global_adjustment_amount"] = priced.adjusted.global_amount;
    answer["global_adjustment_label"] = money(priced.adjusted.global_amount, currency);
    answer["total"] = priced.adjusted.total;
    answer["total_label"] = money(priced.adjusted.total, currency);
    answer["currency"] = currency;
    answer["parameter_totals"] = std::move(parameter_totals);
    answer["calculation_instance_totals"] = std::move(instance_totals);
    answer["product_totals"] = std::move(product_totals);
    answer["product_unit_prices"] = std::move(product_unit_prices);
    answer["description_parameters"] = std::move(description_rows);
    return core::Response::json(core::write_json(answer));
}

// ---- an article from a calculation -----------------------------------------------------------

core::Response save_calculation_as_product(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    const auto body = parse_body(ctx.request.body);
    if (!body || !body->is_object()) throw core::HttpError(400, "Ungültige Artikeldaten");
    const std::string name(core::utf8_truncate(
        core::strip_whitespace(text_of(lookup(*body, "name"))), MAX_PRODUCT_NAME_CHARACTERS));
    const double base_quantity =
        typed_json_quantity(lookup(*body, "base_quantity"), "Die Basismenge").value_or(1.0);
    if (name.empty()) throw core::HttpError(400, "Bitte einen Positionsnamen eingeben.");

    // Two instances of one parameter become one link with the summed quantity.
    std::map<core::RecordId, double> quantities;
    std::vector<core::RecordId> ids;
    const json& items = lookup(*body, "items");
    if (items.is_array()) {
        std::size_t count = 0;
        for (const auto& item : items) {
            if (count++ >= MAX_PRODUCT_ITEMS) break;
            if (!item.is_object() || lookup(item, "is_pdf") == json(true)) continue;
            const json& id_value =
                item.contains("parameter_id") ? lookup(item, "parameter_id") : lookup(item, "id");
            const auto id = core::safe_int(id_value);
            const double quantity =
                typed_json_quantity(lookup(item, "quantity"),
                                    "Die Menge von «" + text_of(lookup(item, "name")) + "»")
                    .value_or(0.0);
            if (!id || !(quantity > 0)) continue;
            if (!quantities.contains(*id)) ids.push_back(*id);
            quantities[*id] += quantity;
            if (quantities[*id] > MAX_CALCULATION_VALUE)
                throw core::HttpError(
                    400, core::out_of_range_message("Die Menge von «" +
                                                    text_of(lookup(item, "name")) + "»"));
        }
    }
    core::DbSession& db = core::request_db(ctx);
    const std::vector<core::CalculationParameter> parameters =
        ids.empty() ? std::vector<core::CalculationParameter>{}
                    : parameter_rows_by_ids(db, user, ids);
    const auto article = create_calculation_product_from_parameters(db, user, name, parameters,
                                                                    quantities, base_quantity);
    if (!article) throw core::HttpError(400, "Für den Artikel fehlen Preisparameter.");
    db.commit();
    json answer = {
        {"id", article->id}, {"name", article->name}, {"base_quantity", article->base_quantity}};
    return core::Response::json(core::write_json(answer));
}

}  // namespace

void bind_calculate_routes(core::RouteBindings& bindings, CalculateRouteServices services) {
    auto shared = std::make_shared<const CalculateRouteServices>(std::move(services));
    bindings.bind(
        "calculate",
        {.handler = [shared](core::RequestContext& ctx) { return calculate_page(ctx, *shared); },
         .params = {core::query_param("page", core::ParamType::integer, "1")}});
    // The preview prices and stores nothing.
    bindings.bind("calculate_preview", {.handler = calculate_preview, .read_only = true});
    bindings.bind("save_calculation_as_product", {.handler = save_calculation_as_product});
}

}  // namespace zelmo::calculation
