#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/pricing/curves.h"
#include "app/core/records/catalogue.h"
#include "app/core/web/http_error.h"

namespace zelmo::calculation {

// The largest quantity, price or amount a calculation takes; beyond it a value counts
// as unreadable (0), so no product of two stored values overflows to infinity.
inline constexpr double MAX_CALCULATION_VALUE = 1e12;

// A calculation the pricing refuses whole (a quantity beyond MAX_CALCULATION_VALUE, a
// result no double holds); the message is German and names the parameter or article.
// It answers 400 wherever it is not caught.
class CalculationInputError : public core::HttpError {
  public:
    explicit CalculationInputError(const std::string& message) : core::HttpError(400, message) {}
};

// A value read from stored data that is not finite counts as 0.
inline double finite_or_zero(double value) { return value - value == 0.0 ? value : 0.0; }

// A price computed here that is not finite (an overflow, 0 x inf) refuses the calculation:
// it would otherwise be stored as 0.
inline double checked_finite(double value) {
    if (value - value == 0.0) return value;
    throw CalculationInputError(
        "Die Berechnung ergibt einen zu grossen Betrag. Bitte Mengen und Preise prüfen.");
}

// Quantities per parameter id.
using ParameterQuantities = std::map<core::RecordId, double>;

// 0..4; the step of the quantity field ("1", "0.01", "0.0001").
int parameter_decimal_places(const core::CalculationParameter& parameter);
std::string quantity_step(const core::CalculationParameter& parameter);

// Half up on the shortest decimal text (2.675 gives 2.68 at two places).
// Unreadable, non-finite and unroundable values give 0.
double round_parameter_quantity(const core::CalculationParameter& parameter, double value);
// The value may be a number, a text or no value (no value and "" count as 0).
double round_parameter_quantity(const core::CalculationParameter& parameter,
                                const nlohmann::ordered_json& value);
// Fixed notation with exactly the parameter's decimal places.
std::string format_parameter_quantity(const core::CalculationParameter& parameter, double value);

// Above 0 (1.0 otherwise); written with up to four decimals.
double parameter_calculation_unit(const core::CalculationParameter& parameter);
std::string format_calculation_unit(const core::CalculationParameter& parameter);
bool parameter_counts_partial_unit(const core::CalculationParameter& parameter);
// quantity / unit in decimal arithmetic, floored when partial units do not count.
double calculation_unit_count(double quantity, double unit, bool count_partial);

// "unit_price" or "total_price": the stored mode when valid, else the type's default.
std::string effective_calculation_mode(const core::CalculationParameter& parameter);

// The parameter's points as point maps, stably sorted by x.
std::vector<PointMap> sorted_points(const core::CalculationParameter& parameter);

// The curve value at x (the stored method, "linear" for any other text).
double interpolate(const core::CalculationParameter& parameter, double x);
// Total-price reading: proportional from the origin up to a first point above 0.
double total_price_curve_value(const core::CalculationParameter& parameter, double x);

// The priced parameter row (19 keys) of one parameter at a raw quantity; the
// single-row form of quote_items.
nlohmann::ordered_json parameter_quote_item(const core::CalculationParameter& parameter,
                                            double raw_quantity);
// One row per parameter in the given order; a parameter missing from the map prices 0.
nlohmann::ordered_json quote_items(std::span<const core::CalculationParameter> parameters,
                                   const ParameterQuantities& quantities);
nlohmann::ordered_json quote_items(std::span<const core::CalculationParameter> parameters,
                                   double quantity);

}  // namespace zelmo::calculation
