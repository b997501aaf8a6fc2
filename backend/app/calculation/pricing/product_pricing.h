#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/pricing/formula_quantities.h"
#include "app/core/records/catalogue.h"

namespace zelmo::calculation {

struct PriceSource {
    std::string_view key;
    std::string_view label;
};
inline constexpr std::array<PriceSource, 2> PRODUCT_PRICE_SOURCES{{
    {"tier", "Manueller Preis / Mengenstaffel"},
    {"parameters", "Preis aus zugeordneten Parametern"},
}};

// The tier whose min_quantity was last reached, else the lowest; a zero tier
// when the article has none.
nlohmann::ordered_json product_tier_price(const core::CalculationProduct& article, double quantity);

// 1000 for "1'000 Blatt" and the like, the number after "pro"/"per"/"je"/"/"
// (2 to 6 digits), else 1.
double product_price_unit_factor(const core::CalculationProduct& article);

std::string product_price_source_label(const core::CalculationProduct& article);

// Parameter rows of the article's active calculation links at an article quantity,
// each followed by the six component keys.
nlohmann::ordered_json product_component_rows(const core::CalculationProduct& article,
                                              double quantity, const ParameterLookup& parameters,
                                              const ComponentFactors& factors = {},
                                              const ManualComponents& manual = {});

// The price result: unit_price, line_total, price_label, source_label,
// tier_min_quantity, [pricing_unit_factor, source_unit_price,] components.
nlohmann::ordered_json product_unit_price(const core::CalculationProduct& article, double quantity,
                                          const ParameterLookup& parameters,
                                          const ComponentFactors& factors = {},
                                          const ManualComponents& manual = {});

// Article rows (24 keys) of the articles whose quantity is above 0, in the given order.
nlohmann::ordered_json product_quote_items(std::span<const core::CalculationProduct> articles,
                                           const std::map<core::RecordId, double>& quantities,
                                           const ParameterLookup& parameters,
                                           const ComponentFactors& factors = {},
                                           const ManualComponents& manual = {});

// The row of an article saved from a calculation's rows.
nlohmann::ordered_json calculation_product_quote_item(const core::CalculationProduct& article,
                                                      const nlohmann::ordered_json& rows);

// The one-off position that gathers a calculation's directly priced rows.
nlohmann::ordered_json calculation_one_off_quote_item(std::string_view name, double base_quantity,
                                                      const nlohmann::ordered_json& rows);

}  // namespace zelmo::calculation
