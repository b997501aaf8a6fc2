/*
 * Turns a catalogue parameter and a quantity into a priced JSON row. The quantity is rounded to
 * the parameter's decimal places first; the curve is then read at that rounded quantity, and its
 * value is taken either as the price of one calculation unit or as the price of the whole
 * quantity. A result that is not finite throws before its row is built, so a caller gets a
 * complete list of rows or none. The functions keep no state between calls and sort a copy of the
 * points, leaving the parameter untouched.
 */
#include "app/calculation/pricing/pricing.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/calculation/pricing/decimal_math.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/core/values/form_readers.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

// The view points into the parameter's own text or at a literal, so it must not outlive the
// parameter.
std::string_view effective_method(const core::CalculationParameter& parameter) {
    return is_curve_method_key(parameter.curve_method) ? std::string_view(parameter.curve_method)
                                                       : std::string_view("linear");
}

// Needs points sorted by x, since the front one is taken as the smallest. Up to it the price grows
// in proportion from the origin: a first point of 50 at x 100 gives 50 * 40 / 100 = 20 at x 40.
double total_price_value_on_sorted(std::span<const PointMap> points, double x,
                                   std::string_view method) {
    if (x <= 0 || points.empty()) return 0.0;
    const PointMap& first = points.front();
    // A lone point is extended beyond itself too: 50 at x 100 gives 100 at x 200. Testing first.x
    // > 0 also keeps the division away from zero.
    if (first.x > 0 && (points.size() == 1 || x <= first.x)) return first.y * x / first.x;
    return curve_value_on_sorted(points, x, method);
}

}  // namespace

int parameter_decimal_places(const core::CalculationParameter& parameter) {
    return std::clamp(parameter.decimal_places, 0, 4);
}

std::string quantity_step(const core::CalculationParameter& parameter) {
    const int places = parameter_decimal_places(parameter);
    // Without this return, places - 1 would be -1 and turn into a huge string length. Three places
    // give "0." + "00" + "1".
    if (places == 0) return "1";
    return "0." + std::string(static_cast<std::size_t>(places - 1), '0') + "1";
}

double round_parameter_quantity(const core::CalculationParameter& parameter, double value) {
    // Written as a negated range test so that NaN, which fails both comparisons, also ends as 0.
    if (!(value >= -MAX_CALCULATION_VALUE && value <= MAX_CALCULATION_VALUE)) return 0.0;
    return round_decimal_half_up(value, parameter_decimal_places(parameter)).value_or(0.0);
}

double round_parameter_quantity(const core::CalculationParameter& parameter,
                                const nlohmann::ordered_json& value) {
    // A JSON boolean, null, array or object is neither number nor text and falls through to 0.
    if (value.is_number()) return round_parameter_quantity(parameter, value.get<double>());
    if (value.is_string()) {
        const auto number = core::parse_number(value.get_ref<const std::string&>());
        return number ? round_parameter_quantity(parameter, *number) : 0.0;
    }
    return 0.0;
}

std::string format_parameter_quantity(const core::CalculationParameter& parameter, double value) {
    // Rounds before formatting, so the text shows the same quantity the pricing uses.
    return format_fixed(round_parameter_quantity(parameter, value),
                        parameter_decimal_places(parameter));
}

double parameter_calculation_unit(const core::CalculationParameter& parameter) {
    const double unit = parameter.calculation_unit;
    // Zero, negative, NaN and infinite units become 1, which keeps later divisions by the unit
    // defined.
    return std::isfinite(unit) && unit > 0 ? unit : 1.0;
}

std::string format_calculation_unit(const core::CalculationParameter& parameter) {
    // "2.5000" is cut to "2.5" and "100.0000" to "100."; the dot stops the loop, so zeros of the
    // whole part survive, and is then removed itself.
    std::string text = format_fixed(parameter_calculation_unit(parameter), 4);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

bool parameter_counts_partial_unit(const core::CalculationParameter& parameter) {
    return parameter.count_partial_unit;
}

double calculation_unit_count(double quantity, double unit, bool count_partial) {
    if (!(quantity > 0) || !(unit > 0)) return 0.0;
    // 250 over a unit of 100 counts 2.5 with partial units and 2 without. Decimal division matters
    // for the floor: 0.3 / 0.1 in binary falls just under 3 and would lose a unit.
    return decimal_quotient(quantity, unit, !count_partial).value_or(0.0);
}

std::string effective_calculation_mode(const core::CalculationParameter& parameter) {
    if (is_calculation_mode_key(parameter.calculation_mode)) return parameter.calculation_mode;
    return core::default_calculation_mode(parameter.parameter_type);
}

std::vector<PointMap> sorted_points(const core::CalculationParameter& parameter) {
    std::vector<PointMap> points;
    points.reserve(parameter.points.size());
    for (const auto& point : parameter.points) {
        points.push_back({point.id, point.x_value, point.y_value, point.note});
    }
    sort_points(points);
    return points;
}

double interpolate(const core::CalculationParameter& parameter, double x) {
    return curve_value_on_sorted(sorted_points(parameter), x, effective_method(parameter));
}

double total_price_curve_value(const core::CalculationParameter& parameter, double x) {
    // The sorted copy is a temporary that lives until the call returns, so the span over it stays
    // valid throughout.
    return total_price_value_on_sorted(sorted_points(parameter), x, effective_method(parameter));
}

namespace {

// The price of one parameter row at a quantity, by its calculation mode.
struct LinePrice {
    // Total-price rows keep this default and the next one, because total_line_price sets neither.
    double calculation_unit = 1.0;
    bool count_partial = false;
    double unit_count = 0.0;
    double curve_value = 0.0;
    double unit_price = 0.0;
    double line_total = 0.0;
    std::string price_label;
};

// The curve's value is the price of each calculation unit.
LinePrice unit_line_price(const core::CalculationParameter& parameter,
                          std::span<const PointMap> points, double quantity) {
    LinePrice price;
    // The curve is read at the full quantity, not at the number of units. With unit 100, quantity
    // 250 and a curve value of 8, the line costs 2.5 * 8 = 20 with partial units and 2 * 8 = 16
    // without.
    price.curve_value = curve_value_on_sorted(points, quantity, effective_method(parameter));
    price.calculation_unit = parameter_calculation_unit(parameter);
    price.count_partial = parameter_counts_partial_unit(parameter);
    price.unit_count =
        calculation_unit_count(quantity, price.calculation_unit, price.count_partial);
    price.unit_price = price.curve_value;
    price.line_total = price.curve_value * price.unit_count;
    // U+00B7 middle dot between the unit and the partial-unit rule.
    price.price_label =
        "Preis je " + format_calculation_unit(parameter) + " " + parameter.unit_label + " \u00B7 " +
        (price.count_partial ? "Teilmengen anteilig" : "nur vollständige Einheiten");
    return price;
}

// The curve's value is the price of the whole quantity.
LinePrice total_line_price(const core::CalculationParameter& parameter,
                           std::span<const PointMap> points, double quantity) {
    LinePrice price;
    price.unit_count = quantity;
    price.curve_value = total_price_value_on_sorted(points, quantity, effective_method(parameter));
    price.line_total = price.curve_value;
    // A curve price of 60 for 200 pieces gives 0.3 each; a quantity of 0 must not reach the
    // division.
    price.unit_price = quantity > 0 ? price.curve_value / quantity : 0.0;
    price.price_label = "Kurspreis";
    return price;
}

LinePrice line_price(const core::CalculationParameter& parameter, const std::string& mode,
                     double quantity) {
    const std::vector<PointMap> points = sorted_points(parameter);
    // Any mode other than "unit_price" is priced as a total.
    LinePrice price = mode == "unit_price" ? unit_line_price(parameter, points, quantity)
                                           : total_line_price(parameter, points, quantity);
    // 1e-300 units at 1e10 make an infinite count, and 0 x inf is NaN: refused, never 0.
    price.unit_count = checked_finite(price.unit_count);
    price.curve_value = checked_finite(price.curve_value);
    price.unit_price = checked_finite(price.unit_price);
    price.line_total = checked_finite(price.line_total);
    return price;
}

}  // namespace

json parameter_quote_item(const core::CalculationParameter& parameter, double raw_quantity) {
    // Everything below uses the rounded quantity. One beyond MAX_CALCULATION_VALUE has become 0
    // here and would be priced as such, so callers that want a refusal must check beforehand.
    const double quantity = round_parameter_quantity(parameter, raw_quantity);
    const std::string mode = effective_calculation_mode(parameter);
    const LinePrice price = line_price(parameter, mode, quantity);
    // The row keeps an unknown stored method as it is, although the curve is then read as
    // "linear"; only an empty text is replaced.
    const std::string stored_method =
        parameter.curve_method.empty() ? std::string("linear") : parameter.curve_method;
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the row.
    json row = object_with_room(20);
    row["parameter_id"] = parameter.id;
    row["name"] = parameter.name;
    row["type"] = parameter.parameter_type;
    // A category never written reads as the parameter's type.
    row["category"] = parameter.category.empty() ? parameter.parameter_type : parameter.category;
    row["unit_label"] = parameter.unit_label;
    row["value_label"] = parameter.value_label;
    row["curve_method"] = stored_method;
    row["curve_method_label"] = curve_method_label(stored_method);
    row["calculation_mode"] = mode;
    row["calculation_mode_label"] = calculation_mode_label(mode);
    row["color"] = parameter.color;
    row["quantity"] = quantity;
    row["calculation_unit"] = price.calculation_unit;
    row["count_partial_unit"] = price.count_partial;
    row["calculation_unit_count"] = price.unit_count;
    row["curve_value"] = price.curve_value;
    row["unit_price"] = price.unit_price;
    row["line_total"] = price.line_total;
    row["price_label"] = price.price_label;
    return row;
}

json quote_items(std::span<const core::CalculationParameter> parameters,
                 const ParameterQuantities& quantities) {
    json rows = json::array();
    for (const auto& parameter : parameters) {
        const auto found = quantities.find(parameter.id);
        rows.push_back(
            parameter_quote_item(parameter, found != quantities.end() ? found->second : 0.0));
    }
    return rows;
}

// One quantity serves all parameters, but each rounds it to its own decimal places, so the rows
// can show different quantities.
json quote_items(std::span<const core::CalculationParameter> parameters, double quantity) {
    json rows = json::array();
    for (const auto& parameter : parameters)
        rows.push_back(parameter_quote_item(parameter, quantity));
    return rows;
}

}  // namespace zelmo::calculation
