#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/price_adjustments.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/records/catalogue.h"

namespace zelmo::calculation {

// Throws CalculationInputError: "<what> für «<name>» ist zu gross: …" (what is "Die Menge",
// "Der Mengenfaktor", "Der Betrag" or "Der Rabatt oder Zuschlag").
[[noreturn]] void refuse_over_limit(std::string_view what, std::string_view name);
// Throws CalculationInputError: "<what> ist zu gross: …" (a sum of no one position).
[[noreturn]] void refuse_total_over_limit(std::string_view what);

// A calculation as the calculate page, its preview and quote creation post it, read
// once at the edge: every value is read by its rule here, and the pricing below takes
// only this. Maps hold what was posted and read; a missing entry falls back as the
// form rules say (the legacy quantity, the link's factor, 0).
struct CalculationInput {
    // Named by "quantity_<id>" or a ticked "pdf_parameter_<id>", first seen first.
    std::vector<core::RecordId> parameter_ids;
    std::optional<double> legacy_quantity;  // "quantity"
    // "quantity_<id>" that read as a number (at least 0; "nan" counts 0).
    std::map<core::RecordId, double> typed_quantities;
    // "formula_<id>_<key>" with a value: input key to the posted value, per parameter.
    std::map<core::RecordId, nlohmann::ordered_json> formula_inputs;
    std::map<core::RecordId, double> product_quantities;  // "product_quantity_<id>" that read
    ComponentFactors component_factors;                   // posted factors that read
    ManualComponents manual_components;
    std::map<core::RecordId, std::string> parameter_names;  // trimmed, cut, not empty
    std::string groups_json;                                // "calculation_duplicates_json"
    PriceAdjustment global_adjustment;
    // "pdf_parameter_<id>" with any value: the description rules count it used.
    std::set<core::RecordId> pdf_parameters_with_value;
    // "description_parameter_<id>" as posted, an empty text too (it clears the default).
    std::map<core::RecordId, std::string> description_texts;
    std::string currency;        // "currency" as posted; each caller gives its default
    std::string product_name;    // "calculation_product_name", trimmed
    double base_quantity = 1.0;  // "calculation_product_base_quantity"
    // The posted keys as read, typed numbers in their plain form: what the page shows
    // again and what a quote stores as its calculation source. Nothing prices from it.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

// Reads a map of calculate form keys (posted form, preview object, query). Never throws.
CalculationInput read_calculation_input(const nlohmann::ordered_json& source);

// The rounded quantity of every given parameter: a formula with any input wins over the
// typed quantity, which falls back to the legacy one, then to 0. A quantity beyond
// MAX_CALCULATION_VALUE throws CalculationInputError: it would price as 0.
ParameterQuantities input_quantities(const CalculationInput& input,
                                     std::span<const core::CalculationParameter> parameters);
// The same for stored calculations, which are never refused: the legacy quantity falls
// back to `fallback`, and a quantity beyond the limit prices as 0.
ParameterQuantities input_quantities_beyond_limit_as_zero(
    const CalculationInput& input, std::span<const core::CalculationParameter> parameters,
    double fallback);
// Every given article's quantity (0 when none was posted); beyond the limit it throws.
std::map<core::RecordId, double> input_product_quantities(
    const CalculationInput& input, std::span<const core::CalculationProduct> articles);
// The factor of every link of the given articles: the posted one, else the link's,
// rounded to the linked parameter's places; a posted factor beyond the limit throws.
ComponentFactors input_component_factors(const CalculationInput& input,
                                         std::span<const core::CalculationProduct> articles,
                                         const ParameterLookup& parameters);
ManualComponents input_manual_components(const CalculationInput& input,
                                         std::span<const core::CalculationProduct> articles);
// The custom name of a parameter in this calculation, else the fallback (both cut).
std::string input_parameter_name(const CalculationInput& input, core::RecordId parameter_id,
                                 std::string_view fallback = "");
// Replaces the names of parameter rows in place; article and group rows are left alone.
void apply_input_parameter_names(nlohmann::ordered_json& rows, const CalculationInput& input);
// The non-empty formula inputs of a parameter (input key to the posted value, in the
// order of FORMULA_INPUT_KEYS); an empty object when there are none.
nlohmann::ordered_json input_formula_inputs(const CalculationInput& input,
                                            core::RecordId parameter_id);
// The quantity typed for a parameter ("quantity_<id>"), 0 when none was or it did not read.
double input_typed_quantity(const CalculationInput& input, core::RecordId parameter_id);
// The calculation's keys to store with a quote (calculation_source_from_form of the fields).
nlohmann::ordered_json input_calculation_source(const CalculationInput& input);

}  // namespace zelmo::calculation
