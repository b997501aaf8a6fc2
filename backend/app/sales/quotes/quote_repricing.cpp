/*
 * Prices the rows of a stored quote again for new quantities and rebuilds the quote's totals from
 * them. apply_item_quantities hands each row that has a posted quantity to the repricer it was
 * given, puts the row's own adjustment back on the new line total, and then derives subtotal,
 * global adjustment and total from all rows. recalculate_quote_item_quantity prices one row by the
 * first way that fits: its article, its components, or its unit price. The quote is changed in
 * memory only, and only after the amounts have passed the limit check.
 */
#include "app/sales/quotes/quote_repricing.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/decimal_math.h"
#include "app/calculation/pricing/price_adjustments.h"
#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"
#include "app/sales/quotes/quote_queries.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;
namespace calc = zelmo::calculation;

// A JSON whole number above 0 (a flag or a text is none).
std::optional<core::RecordId> positive_integer(const json& row, const char* key) {
    if (!row.is_object()) return std::nullopt;
    const auto it = row.find(key);
    if (it == row.end() || !it->is_number_integer()) return std::nullopt;
    const auto value = it->get<std::int64_t>();
    if (value <= 0) return std::nullopt;
    return value;
}

// A JSON whole number other than 0.
std::optional<core::RecordId> nonzero_integer(const json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_number_integer()) return std::nullopt;
    const auto value = it->get<std::int64_t>();
    if (value == 0) return std::nullopt;
    return value;
}

// The fallback serves both a missing key and a value that safe_number cannot read, so callers need
// not tell the two apart.
double number_of(const json& row, const char* key, double fallback = 0.0) {
    const auto it = row.find(key);
    if (it == row.end()) return fallback;
    return core::safe_number(*it, fallback);
}

bool is_true_flag(const json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && core::safe_bool(*it, false);
}

// The parameters of the article's links, among the owner's active ones.
std::vector<core::CalculationParameter> link_parameters(core::DbSession& session,
                                                        const core::User& user,
                                                        const core::CalculationProduct& article) {
    std::vector<core::RecordId> ids;
    for (const auto& link : article.parameter_links) ids.push_back(link.parameter_id);
    return calc::parameter_rows_by_ids(session, user, ids);
}

// Takes the prices from the article as it is now, but the quantity factors from the stored row, so
// that factors set in the quote survive. Fields not written below, such as the name, stay as
// stored.
json reprice_through_article(core::DbSession& session, const core::User& user, json row,
                             const core::CalculationProduct& article, double quantity) {
    calc::ComponentFactors factors;
    calc::ManualComponents manual;
    if (const auto it = row.find("components"); it != row.end() && it->is_array()) {
        for (const auto& component : *it) {
            if (!component.is_object()) continue;
            const auto link_id = nonzero_integer(component, "product_parameter_link_id");
            if (!link_id) continue;
            // The link id alone is not the key: the factors and the manual marks are looked up by
            // article and link together, so both must be filled with the same pair.
            const calc::ComponentKey key{article.id, *link_id};
            factors[key] = number_of(component, "quantity_factor");
            if (is_true_flag(component, "manual_component_factor")) manual.insert(key);
        }
    }
    const auto parameters = link_parameters(session, user, article);
    // The lookup points into parameters, so that vector must stay unchanged and alive until
    // product_unit_price has returned.
    calc::ParameterLookup lookup;
    for (const auto& parameter : parameters) lookup[parameter.id] = &parameter;
    const json price = calc::product_unit_price(article, quantity, lookup, factors, manual);
    calc::DecimalSum component_total;
    const json& components = price.contains("components") ? price["components"] : json::array();
    for (const auto& component : components)
        if (component.is_object()) component_total.add(number_of(component, "line_total"));
    row["quantity"] = quantity;
    row["curve_value"] = price.value("unit_price", 0.0);
    row["unit_price"] = price.value("unit_price", 0.0);
    row["line_total"] = price.value("line_total", 0.0);
    row["price_label"] = price.value("price_label", std::string());
    row["components"] = components;
    row["internal_component_total"] = component_total.value();
    return row;
}

// Used for a row without a usable article. Each component's quantity is scaled by the change in
// the row's quantity and priced with the current parameter, then the position is built again from
// the components.
json reprice_through_components(core::DbSession& session, const core::User& user, const json& row,
                                double quantity, double previous_quantity) {
    // The caller lets only a previous quantity above 0 through, since it is the divisor. From 100
    // to 250 the ratio is 2.5, so a component stored with 40 is priced for 100.
    const double ratio = quantity / previous_quantity;
    std::vector<core::RecordId> ids;
    for (const auto& component : row["components"])
        if (component.is_object())
            if (auto id = core::safe_int(component.value("parameter_id", json())))
                ids.push_back(*id);
    const auto parameters = calc::parameter_rows_by_ids(session, user, ids);
    // Holds pointers into parameters, which must therefore outlive the loop below.
    std::map<core::RecordId, const core::CalculationParameter*> by_id;
    for (const auto& parameter : parameters) by_id[parameter.id] = &parameter;

    json components = json::array();
    for (const auto& component : row["components"]) {
        if (!component.is_object()) continue;
        const auto id = core::safe_int(component.value("parameter_id", json()));
        const auto found = id ? by_id.find(*id) : by_id.end();
        // A component whose parameter was not found, or is mere information, is copied as stored:
        // its quantity and amounts do not follow the ratio, but it stays in the position.
        if (found == by_id.end() || found->second->is_information()) {
            components.push_back(component);
            continue;
        }
        const double old_quantity = number_of(component, "quantity");
        json priced =
            calc::parameter_quote_item(*found->second, std::max(0.0, old_quantity * ratio));
        // The priced component is a new object, so these three are carried over from the stored
        // one; the stored name wins over the parameter's.
        for (const char* key : {"name", "calculation_instance_id", "is_duplicate"})
            if (const auto it = component.find(key); it != component.end()) priced[key] = *it;
        components.push_back(std::move(priced));
    }
    std::string name;
    if (const auto it = row.find("name"); it != row.end() && it->is_string())
        name = it->get<std::string>();
    if (name.empty()) name = "Produkt";
    json result = calc::calculation_one_off_quote_item(name, quantity, components);
    // The result is likewise built new, so the grouping fields and parameter descriptions must be
    // copied or the row would lose its place in its group. The adjustment fields are not copied
    // here; apply_line_adjustment takes them from the stored row.
    for (const char* key :
         {"is_calculation_group", "calculation_group_id", "calculation_group_index",
          "calculation_group_name", "description_parameters"})
        if (const auto it = row.find(key); it != row.end()) result[key] = *it;
    return result;
}

// The view points into holder, which must outlive it. A missing or null value gives none, leaving
// the default to the function that reads the kind or mode.
std::optional<std::string_view> text_view(const json& map, const char* key,
                                          std::optional<std::string>& holder) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    holder = core::value_text(*it);
    return std::string_view(*holder);
}

// The row's own discount or surcharge, applied again to its new line total.
void apply_line_adjustment(json& row, const json& stored, std::string_view currency) {
    std::optional<std::string> kind_text, mode_text;
    const std::string kind = calc::adjustment_kind(text_view(stored, "adjustment_kind", kind_text));
    const std::string mode = calc::adjustment_mode(text_view(stored, "adjustment_mode", mode_text));
    const double value = std::max(0.0, number_of(stored, "adjustment_value"));
    // This must be the line total before any adjustment, as the repricing left it. It is kept as
    // base_line_total because line_total is overwritten below, and a second run on the same row
    // would adjust twice.
    const double base = number_of(row, "line_total");
    const double amount = calc::adjustment_amount(base, kind, mode, value);
    row["base_line_total"] = base;
    row["adjustment_kind"] = kind;
    row["adjustment_mode"] = mode;
    row["adjustment_value"] = value;
    row["adjustment_amount"] = amount;
    row["adjustment_label"] = calc::adjustment_label(kind, mode, value, amount, currency);
    // The amount carries its own sign. A base of 100 with -20 gives 80, and with -120 gives 0
    // rather than a negative line.
    row["line_total"] = std::max(0.0, base + amount);
}

}  // namespace

// Tries the ways in order of how current their prices are: the owner's article, then the
// components' parameters, then the unit price stored in the row. The row's adjustment is not part
// of the result.
json recalculate_quote_item_quantity(core::DbSession& session, const core::User& user,
                                     const json& stored, double quantity,
                                     std::string_view currency) {
    (void)currency;  // the one-off position and the article price carry no currency
    quantity = std::max(0.0, quantity);
    json row = stored;
    if (const auto article_id = positive_integer(row, "product_id")) {
        // When the article is no longer found, the row has not been moved from yet and goes on
        // whole to the next ways.
        if (const auto article = find_owned_article(session, user, *article_id))
            return reprice_through_article(session, user, std::move(row), *article, quantity);
    }
    const auto components = row.find("components");
    // Read before the new quantity is written to the row. A previous quantity of 0 gives no ratio,
    // so such a row is priced by its unit price.
    const double previous = std::max(0.0, number_of(row, "quantity"));
    if (components != row.end() && components->is_array() && !components->empty() && previous > 0)
        return reprice_through_components(session, user, row, quantity, previous);
    // The last way is linear: a unit price of 1.50 and a quantity of 200 give a line total of 300.
    // curve_value stands in only when the row has no unit_price key at all.
    const double unit_price =
        row.contains("unit_price") ? number_of(row, "unit_price") : number_of(row, "curve_value");
    row["quantity"] = quantity;
    row["line_total"] = unit_price * quantity;
    return row;
}

void apply_item_quantities(core::Quote& quote, const core::FormData& form,
                           const RowRepricer& reprice) {
    json rows = json::array();
    // A copy, so the stored rows remain readable until the new ones replace them.
    const json stored_items = quote.items.is_array() ? quote.items : json::array();
    for (std::size_t i = 0; i < stored_items.size(); ++i) {
        const json& stored = stored_items[i];
        if (!stored.is_object()) continue;
        // The field's number is the position in the stored items, counting entries skipped above.
        // If entry 0 is no object, the first priced row still reads item_quantity_1.
        const auto field = form.get("item_quantity_" + std::to_string(i));
        if (!field) {
            // A row without a field keeps its stored line total, adjustment included, and still
            // counts in the sums below.
            rows.push_back(stored);
            continue;
        }
        // The Auflage as typed; empty keeps the stored one, a negative one counts 0.
        const std::string name = core::value_text(stored.value("name", json()));
        const double quantity = std::max(
            0.0, core::typed_number(*field, core::NumberField{"Die Menge für «" + name + "»"})
                     .value_or(number_of(stored, "quantity")));
        json row = reprice(stored, quantity);
        // The kind, mode and value come from the stored row, since the repriced one may lack them.
        apply_line_adjustment(row, stored, quote.currency);
        rows.push_back(std::move(row));
    }

    json details = quote.details.is_object() ? quote.details : json::object();
    const calc::PriceAdjustment global = calc::global_adjustment_from_source(details);
    calc::DecimalSum sum;
    double quantity = 0.0;
    for (const auto& row : rows) {
        sum.add(number_of(row, "line_total"));
        // Only article rows count towards the quote's quantity: two of them with 100 and 50 beside
        // another kind of row with 3 give 150.
        if (row.value("item_kind", json()) == "article") quantity += number_of(row, "quantity");
    }
    const double subtotal = sum.value();
    // The global adjustment works on the subtotal, which already contains the adjustments of the
    // rows. A subtotal of 200 with an amount of -20 gives a total of 180.
    const double amount = calc::adjustment_amount(subtotal, global.kind, global.mode, global.value);
    const double total = calc::DecimalSum().add(subtotal).add(amount).value();
    try {
        // Checked before the first assignment to the quote, so a refusal leaves it as it was and
        // reaches the client as a 400 with the reason. The total is passed before it is raised to
        // 0.
        calc::refuse_amounts_beyond_limit(rows, subtotal, amount, total);
    } catch (const calc::CalculationInputError& refused) {
        throw core::HttpError(400, refused.what());
    }
    quote.items = rows;
    quote.quantity = quantity;
    quote.total = std::max(0.0, total);

    details["quantity_position"] = {{"label", "Auflage"},
                                    {"value", quantity},
                                    {"unit", "Stück"},
                                    {"source", "Produktauflagen"}};
    details["calculation_subtotal"] = subtotal;
    details["global_adjustment_amount"] = amount;
    details["global_adjustment_label"] =
        calc::adjustment_label(global.kind, global.mode, global.value, amount, quote.currency);
    // The other entries of calculation_source are kept; only the quantities of article rows are
    // written over, so that the source agrees with the new items. A row with product_id 7 and
    // quantity 250 sets product_quantity_7 to the text of 250.
    json source = json::object();
    if (const auto it = details.find("calculation_source"); it != details.end() && it->is_object())
        source = *it;
    for (const auto& row : rows)
        if (const auto article_id = positive_integer(row, "product_id"))
            source["product_quantity_" + std::to_string(*article_id)] =
                core::number_text(number_of(row, "quantity"));
    details["calculation_source"] = std::move(source);
    // The details were changed in a copy, so they take effect only with this assignment.
    quote.details = std::move(details);
}

}  // namespace zelmo::sales
