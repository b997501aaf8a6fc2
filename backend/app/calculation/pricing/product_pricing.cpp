/*
 * Prices articles and builds their quote rows. For a list of articles, over-limit quantities are
 * refused first, then the unit price comes either from the sum of the linked parameters' rows or
 * from a quantity tier, and the result is copied into a row with its components. The refusal has
 * to come first, because the parameter pricing would turn an over-limit quantity into 0. A second
 * path starts from parameter rows that are already priced and wraps them in an article row with
 * the same keys, for a saved article or a one-off position.
 */
#include "app/calculation/pricing/product_pricing.h"

// Has to stand before pcre2.h is included: it maps the plain pcre2_ names to the 8-bit library,
// which suits the UTF-8 text in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <pcre2.h>
#include <nlohmann/json.hpp>

#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/decimal_math.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

const char* const ARTICLE_COLOR = "#176b4d";

// 1000 in its usual spellings before a sheet or copy word (a longer word counts too).
const char* const THOUSAND_PATTERN =
    "1(?:000|[ '\\x{2019}]000)\\s*(?:blatt|bogen|stueck|st\\x{00FC}ck|ex)";
// "pro 250", "je250", "/1000": 2 to 6 digits ending at a word boundary.
const char* const PER_UNIT_PATTERN = "(?:pro|per|je|/)\\s*([0-9]{2,6})\\b";

// Lets unique_ptr release the pattern through the library's own function; a null pointer never
// reaches it.
struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// A pattern that does not compile gives a null Code, which first_match treats as no match.
// PCRE2_UTF makes pattern and text count as UTF-8, and PCRE2_UCP lets \s and \b follow Unicode
// properties, so an umlaut counts as a word character.
Code compile(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
}

struct MatchDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The first capture of the leftmost match (the whole match without captures).
std::optional<std::string> first_match(const pcre2_code* code, const std::string& text) {
    if (code == nullptr) return std::nullopt;
    // Sized from the pattern, so there is room for all its captures and pcre2_match has no reason
    // to return 0 for a match.
    std::unique_ptr<pcre2_match_data, MatchDeleter> data(
        pcre2_match_data_create_from_pattern(code, nullptr));
    const int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  0, data.get(), nullptr);
    if (found <= 0) return std::nullopt;  // no match, or a text that is no valid UTF-8
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    // The return value is one more than the highest group that matched: 2 means group 1 is set, 1
    // means there is just the whole match.
    const int group = found > 1 ? 1 : 0;
    // The vector holds pairs of start and end byte offsets. For "pro 250" group 1 is 4 to 7, which
    // yields "250".
    return text.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]);
}

// The second test catches a number that was read but is infinite or NaN, so sums and comparisons
// of stored values stay ordered.
double finite_number(const json& value) {
    const double number = core::safe_number(value, 0.0);
    return std::isfinite(number) ? number : 0.0;
}

// Returns a reference into the map, valid while the map lives unchanged. A missing key or a value
// that is no object yields one shared null, so lookups need no check and never insert a key.
const json& field(const json& map, const char* key) {
    static const json missing;
    if (!map.is_object()) return missing;
    const auto it = map.find(key);
    return it == map.end() ? missing : *it;
}

// A row without a readable line_total adds 0, and anything but an array sums to 0. A sum that
// overflows throws instead of being passed on.
double sum_of_line_totals(const json& rows) {
    if (!rows.is_array()) return 0.0;
    DecimalSum total;
    for (const auto& row : rows) total.add(finite_number(field(row, "line_total")));
    return checked_finite(total.value());
}

bool is_parameter_priced(const core::CalculationProduct& article) {
    // Any other source text means tier pricing.
    return article.price_source == "parameters";
}

// The article row of a calculation: an article saved from it, or a one-off position.
json calculation_row(core::RecordId product_id, const std::string& item_number,
                     const std::string& name, const std::string& description,
                     const std::string& unit_label, const char* mode_label, double quantity,
                     const json& rows) {
    const double line_total = sum_of_line_totals(rows);
    // The unit price is worked back from the total: rows summing to 120 for a quantity of 50 give
    // 2.4.
    const double unit_price = quantity > 0 ? checked_finite(line_total / quantity) : 0.0;
    // Writes the same keys in the same order as product_quote_items, so readers can treat both
    // kinds of row alike. A key added in one place belongs in the other too.
    json row = json::object();
    row["item_kind"] = "article";
    row["product_id"] = product_id;
    row["parameter_id"] = 0;
    row["item_number"] = item_number;
    row["name"] = name;
    row["type"] = "Artikel";
    row["description"] = description;
    row["unit_label"] = unit_label;
    row["value_label"] = "Einzelpreis";
    row["curve_method"] = "parameter_price";
    row["curve_method_label"] = "Preis aus Parametern";
    row["calculation_mode"] = "unit_price";
    row["calculation_mode_label"] = mode_label;
    row["color"] = ARTICLE_COLOR;
    row["quantity"] = quantity;
    row["curve_value"] = unit_price;
    row["unit_price"] = unit_price;
    row["line_total"] = line_total;
    row["price_label"] = "Parameterpreis";
    row["tier_min_quantity"] = quantity;
    row["pricing_unit_factor"] = 1;
    row["source_unit_price"] = unit_price;
    // The components entry is an array in every case, even when the given rows are not.
    row["components"] = rows.is_array() ? rows : json::array();
    row["internal_component_total"] = line_total;
    return row;
}

}  // namespace

json product_tier_price(const core::CalculationProduct& article, double quantity) {
    // Sorting pointers leaves the article's stored order alone and copies no tier. They stay valid
    // because the article is not changed here.
    std::vector<const json*> tiers;
    if (article.tier_prices.is_array()) {
        for (const auto& tier : article.tier_prices) tiers.push_back(&tier);
    }
    if (tiers.empty()) return json{{"min_quantity", 0.0}, {"unit_price", 0.0}};
    // Stored tiers may come in any order, and the loop below relies on rising minimums. As the
    // sort is stable, the last stored of several tiers with the same minimum wins.
    std::stable_sort(tiers.begin(), tiers.end(), [](const json* a, const json* b) {
        return finite_number(field(*a, "min_quantity")) < finite_number(field(*b, "min_quantity"));
    });
    const json* chosen = nullptr;
    for (const json* tier : tiers) {
        // Picks the highest minimum not above the quantity: with tiers from 1, 100 and 500, a
        // quantity of 250 takes the one from 100.
        if (!(finite_number(field(*tier, "min_quantity")) <= quantity)) break;
        chosen = tier;
    }
    // A quantity below the lowest minimum still gets the first tier's price, not 0.
    return chosen != nullptr ? *chosen : *tiers.front();
}

double product_price_unit_factor(const core::CalculationProduct& article) {
    // Compiled once, on the first call; initialisation of local statics is thread-safe, and
    // matching does not alter the compiled pattern.
    static const Code thousand = compile(THOUSAND_PATTERN);
    static const Code per_unit = compile(PER_UNIT_PATTERN);
    // The patterns are lower-case and compiled without a case option, so the text is folded first.
    // The leftmost match counts, hence a "pro 250" in the unit label beats a "pro 500" in the name
    // or description.
    const std::string text =
        core::fold_case(article.unit_label + " " + article.name + " " + article.description);
    // Tested before the general pattern, so a text naming both "1000 Blatt" and "pro 250" gives
    // 1000.
    if (first_match(thousand.get(), text)) return 1000.0;
    if (const auto digits = first_match(per_unit.get(), text)) {
        // At most six digits were captured, so the number stays below a million. A capture such as
        // "01" is not above 1 and leaves the factor at 1.
        const double number = std::strtod(digits->c_str(), nullptr);
        if (number > 1) return number;
    }
    return 1.0;
}

std::string product_price_source_label(const core::CalculationProduct& article) {
    return is_parameter_priced(article) ? "Preis aus Parametern"
                                        : "Manueller Preis / Mengenstaffel";
}

namespace {

// The quantity a link prices at for `quantity` of the article: a manual factor of a
// total-price curve is the quantity itself, else the factor's share of the base quantity.
double linked_quantity(const core::CalculationParameter& parameter, double factor, bool is_manual,
                       double quantity, double base) {
    // A manual factor of a unit-price parameter still scales: factor 2 at base 100 and quantity
    // 500 gives 2 * 500 / 100 = 10. On a total-price curve a manual 300 stays 300 whatever the
    // article quantity. The base must be above 0, which both callers ensure.
    if (is_manual && effective_calculation_mode(parameter) == "total_price") return factor;
    return factor * quantity / base;
}

// The parameter a link prices with, or none (missing, inactive or information only).
const core::CalculationParameter* priced_link_parameter(
    const core::CalculationProductParameter& link, const ParameterLookup& parameters) {
    const auto found = parameters.find(link.parameter_id);
    // An entry holding a null pointer counts as missing.
    if (found == parameters.end() || found->second == nullptr) return nullptr;
    const core::CalculationParameter& parameter = *found->second;
    if (!parameter.is_active || parameter.is_information()) return nullptr;
    return &parameter;
}

// An article whose quantity, or a link's quantity through it, lies beyond the limit is
// refused whole: its rows would price part of it as 0.
void refuse_quantities_beyond_limit(const core::CalculationProduct& article, double quantity,
                                    const ParameterLookup& parameters,
                                    const ComponentFactors& factors,
                                    const ManualComponents& manual) {
    if (quantity > MAX_CALCULATION_VALUE) refuse_over_limit("Die Menge", article.name);
    const double base = article.base_quantity > 0 ? article.base_quantity : 1.0;
    for (const auto& link : article.parameter_links) {
        const core::CalculationParameter* parameter = priced_link_parameter(link, parameters);
        if (parameter == nullptr) continue;
        const ComponentKey key{article.id, link.id};
        const auto given = factors.find(key);
        // Factor, base and manual flag must be derived exactly as in product_component_rows;
        // otherwise this would test another quantity than the one priced.
        const double factor = given != factors.end() ? given->second : link.quantity_factor;
        if (linked_quantity(*parameter, factor, manual.contains(key), quantity, base) >
            MAX_CALCULATION_VALUE)
            refuse_over_limit("Die Menge", parameter->name);
    }
}

}  // namespace

// Gives one row per link that has a usable parameter, in link order; other links leave no trace.
// It does not test the limit itself, so a component quantity beyond it would be priced as 0 unless
// the caller refused it before.
json product_component_rows(const core::CalculationProduct& article, double quantity,
                            const ParameterLookup& parameters, const ComponentFactors& factors,
                            const ManualComponents& manual) {
    const double base = article.base_quantity > 0 ? article.base_quantity : 1.0;
    json rows = json::array();
    for (const auto& link : article.parameter_links) {
        const core::CalculationParameter* priced = priced_link_parameter(link, parameters);
        if (priced == nullptr) continue;
        const core::CalculationParameter& parameter = *priced;

        const ComponentKey key{article.id, link.id};
        // A factor given for this article and link replaces the stored one, and the manual flag is
        // looked up separately under the same key.
        const auto given = factors.find(key);
        const double factor = given != factors.end() ? given->second : link.quantity_factor;
        const bool is_manual = manual.count(key) > 0;
        json row;
        const double component_quantity =
            linked_quantity(parameter, factor, is_manual, quantity, base);
        const char* caption = nullptr;
        // Here the row keeps the rounded quantity. In the other branch a share of 2.344 at two
        // decimals is priced as 2.34 but shown as 2.344.
        if (is_manual && effective_calculation_mode(parameter) == "total_price") {
            caption = "Manuell gesetzte Kurvenmenge";
            row = parameter_quote_item(parameter, component_quantity);
        } else {
            caption = "Parametermenge bei Basis-Artikelmenge";
            row = parameter_quote_item(parameter, component_quantity);
            // Priced at the rounded quantity, shown with the exact share.
            row["quantity"] = component_quantity;
        }
        row["quantity_factor"] = factor;
        row["quantity_factor_caption"] = caption;
        row["product_base_quantity"] = base;
        // Holds the unrounded quantity in both branches.
        row["effective_quantity"] = component_quantity;
        row["manual_component_factor"] = is_manual;
        row["product_parameter_link_id"] = link.id;
        rows.push_back(std::move(row));
    }
    return rows;
}

json product_unit_price(const core::CalculationProduct& article, double quantity,
                        const ParameterLookup& parameters, const ComponentFactors& factors,
                        const ManualComponents& manual) {
    // Negative, NaN and over-limit quantities all become 0 here and do not throw.
    const double q = quantity > 0 && quantity <= MAX_CALCULATION_VALUE ? quantity : 0.0;
    json price = json::object();
    if (is_parameter_priced(article)) {
        // Without a quantity the components are priced for one piece, so a unit price can still be
        // given, while the line total below stays 0.
        const double calculation_quantity = q > 0 ? q : 1.0;
        json components =
            product_component_rows(article, calculation_quantity, parameters, factors, manual);
        const double line_total = sum_of_line_totals(components);
        // Worked back from the components, so with a curve that is not proportional the unit price
        // changes with the quantity.
        price["unit_price"] = checked_finite(line_total / calculation_quantity);
        price["line_total"] = q > 0 ? line_total : 0.0;
        price["price_label"] = "Parameterpreis";
        price["source_label"] = "Preis aus zugeordneten Parametern";
        price["tier_min_quantity"] = 0.0;
        price["components"] = std::move(components);
        // This branch leaves out pricing_unit_factor and source_unit_price; product_quote_items
        // fills in defaults for them.
        return price;
    }
    const json tier = product_tier_price(article, q);
    const double source_unit_price = finite_number(field(tier, "unit_price"));
    const double factor = product_price_unit_factor(article);
    // A tier price of 80 with "pro 1000" in the article's text means 80 / 1000 = 0.08 each, so
    // 2500 pieces cost 200.
    const double unit_price = factor > 1 ? source_unit_price / factor : source_unit_price;
    const std::string factor_text = format_general(factor);
    price["unit_price"] = checked_finite(unit_price);
    price["line_total"] = checked_finite(unit_price * q);
    price["price_label"] = factor > 1 ? "Preis pro " + factor_text : std::string("Staffelpreis");
    price["source_label"] = factor > 1 ? "Manueller Preis / pro " + factor_text
                                       : std::string("Manueller Preis / Mengenstaffel");
    price["tier_min_quantity"] = finite_number(field(tier, "min_quantity"));
    price["pricing_unit_factor"] = factor;
    price["source_unit_price"] = source_unit_price;
    // Components of a tier-priced article do not enter its price; they are listed beside it, and
    // the list is empty without a quantity.
    price["components"] =
        q > 0 ? product_component_rows(article, q, parameters, factors, manual) : json::array();
    return price;
}

json product_quote_items(std::span<const core::CalculationProduct> articles,
                         const std::map<core::RecordId, double>& quantities,
                         const ParameterLookup& parameters, const ComponentFactors& factors,
                         const ManualComponents& manual) {
    json rows = json::array();
    for (const auto& article : articles) {
        const auto found = quantities.find(article.id);
        const double quantity = found != quantities.end() ? found->second : 0.0;
        // Articles without a quantity, or with a negative or NaN one, are left out of the quote
        // rather than refused.
        if (!(quantity > 0)) continue;
        // Throwing here ends the whole call, including rows already built for earlier articles.
        refuse_quantities_beyond_limit(article, quantity, parameters, factors, manual);
        json price = product_unit_price(article, quantity, parameters, factors, manual);
        const bool parameter_priced = is_parameter_priced(article);
        json row = json::object();
        row["item_kind"] = "article";
        row["product_id"] = article.id;
        row["parameter_id"] = 0;
        row["item_number"] = article.item_number;
        row["name"] = article.name;
        row["type"] =
            article.item_number.empty() ? std::string("Artikel") : "Artikel " + article.item_number;
        row["description"] = article.description;
        row["unit_label"] = article.unit_label;
        row["value_label"] = "Einzelpreis";
        row["curve_method"] = parameter_priced ? "parameter_price" : "tier_price";
        row["curve_method_label"] = price["source_label"];
        row["calculation_mode"] = "unit_price";
        row["calculation_mode_label"] = price["source_label"];
        row["color"] = ARTICLE_COLOR;
        row["quantity"] = quantity;
        row["curve_value"] = price["unit_price"];
        row["unit_price"] = price["unit_price"];
        row["line_total"] = price["line_total"];
        row["price_label"] = price["price_label"];
        row["tier_min_quantity"] = price["tier_min_quantity"];
        // Tests with contains first, because operator[] on a missing key would insert a null.
        row["pricing_unit_factor"] =
            price.contains("pricing_unit_factor") ? price["pricing_unit_factor"] : json(1);
        row["source_unit_price"] =
            price.contains("source_unit_price") ? price["source_unit_price"] : price["unit_price"];
        // Summed before the components are moved out on the next line. For a parameter-priced
        // article this equals the line total; for a tier-priced one it may differ.
        const double component_total = sum_of_line_totals(price["components"]);
        row["components"] = std::move(price["components"]);
        row["internal_component_total"] = component_total;
        rows.push_back(std::move(row));
    }
    return rows;
}

json calculation_product_quote_item(const core::CalculationProduct& article, const json& rows) {
    // The rows are taken as priced for the base quantity: a sum of 250 at base 500 gives a unit
    // price of 0.5.
    const double quantity = article.base_quantity > 0 ? article.base_quantity : 1.0;
    return calculation_row(article.id, article.item_number, article.name, article.description,
                           article.unit_label, "Preis aus Parametern", quantity, rows);
}

json calculation_one_off_quote_item(std::string_view name, double base_quantity, const json& rows) {
    std::string label(core::strip_whitespace(name));
    // A name of nothing but whitespace counts as empty as well.
    if (label.empty()) label = "Individuelle Position";
    const double quantity = std::isfinite(base_quantity) && base_quantity > 0 ? base_quantity : 1.0;
    // Product id 0 is passed because a one-off position belongs to no stored article.
    return calculation_row(0, "", label, "Einmalig aus Kalkulationsparametern erstellt.", "Stück",
                           "Einmalige Position", quantity, rows);
}

}  // namespace zelmo::calculation
