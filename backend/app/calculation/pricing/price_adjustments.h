#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelmo::calculation {

// A discount or surcharge, by percent or by a fixed amount.
struct PriceAdjustment {
    std::string kind = "none";     // "none", "discount" or "surcharge"
    std::string mode = "percent";  // "percent" or "amount"
    double value = 0.0;            // at least 0
};

// Trimmed and lower-cased; anything else (and no value) is "none" / "percent".
std::string adjustment_kind(const std::optional<std::string_view>& text);
std::string adjustment_mode(const std::optional<std::string_view>& text);

// Signed: negative for a discount, never more than the configured value's size.
double adjustment_amount(double base_total, std::string_view kind, std::string_view mode,
                         double value);

// "Rabatt 10.00 %", "Zuschlag CHF 1'250.00"; empty when nothing was adjusted.
std::string adjustment_label(std::string_view kind, std::string_view mode, double value,
                             double amount, std::string_view currency = "CHF");

// Reads global_adjustment_kind / _mode / _value of a map of form keys.
PriceAdjustment global_adjustment_from_source(const nlohmann::ordered_json& source);

struct AdjustedRows {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    double subtotal = 0.0;
    double global_amount = 0.0;  // unfloored
    double total = 0.0;          // never below 0
};

// Row adjustments are keyed by parameter id; article and group rows carry id 0.
// Every amount is held to the cent: a line total (an article's components too), an
// adjustment, the subtotal or the total beyond MAX_CALCULATION_VALUE throws
// CalculationInputError naming the position, so nothing beyond it is shown or stored.
AdjustedRows apply_price_adjustments(const nlohmann::ordered_json& rows,
                                     const std::map<long long, PriceAdjustment>& row_adjustments,
                                     const PriceAdjustment& global_adjustment,
                                     std::string_view currency = "CHF");
// The same, taking the rows over instead of copying them.
AdjustedRows apply_price_adjustments(nlohmann::ordered_json&& rows,
                                     const std::map<long long, PriceAdjustment>& row_adjustments,
                                     const PriceAdjustment& global_adjustment,
                                     std::string_view currency = "CHF");

// The same limits for rows priced elsewhere (a stored quote priced again): each row's line
// total, its components' and its adjustment, then the subtotal, the global adjustment and
// the total. Throws CalculationInputError naming the position.
void refuse_amounts_beyond_limit(const nlohmann::ordered_json& rows, double subtotal,
                                 double global_amount, double total);

}  // namespace zelmo::calculation
