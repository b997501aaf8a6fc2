#pragma once

#include <array>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/pricing/pricing.h"
#include "app/core/records/catalogue.h"
#include "app/core/web/form_data.h"

namespace zelmo::calculation {

// The inputs of a formula; the form key of input k of parameter n is "formula_<n>_<k>".
inline constexpr std::array<std::string_view, 17> FORMULA_INPUT_KEYS{
    "hours",         "minutes",       "option",       "length",        "width",      "height",
    "count",         "unit",          "base",         "multiplier",    "requested",  "layout",
    "manual_layout", "waste_percent", "format_width", "format_height", "format_unit"};

// Form keys that belong to a quote's calculation source.
inline constexpr std::array<std::string_view, 7> CALCULATION_SOURCE_FIELDS{
    "currency",
    "global_adjustment_kind",
    "global_adjustment_mode",
    "global_adjustment_value",
    "calculation_product_name",
    "calculation_product_base_quantity",
    "calculation_duplicates_json"};
inline constexpr std::array<std::string_view, 8> CALCULATION_SOURCE_PREFIXES{
    "quantity_",
    "pdf_parameter_",
    "pdf_info_",
    "formula_",
    "product_quantity_",
    "product_component_factor_",
    "product_component_manual_",
    "calculation_parameter_name_"};

// Whether a form key belongs to a quote's calculation source (the fields and prefixes above).
bool is_calculation_source_key(std::string_view key);

// A map of form keys: the posted form as a JSON object (first-seen key order, the
// last value of a repeated name), a preview's JSON object or a stored source.
nlohmann::ordered_json form_keys_from_form(const core::FormData& form);

// The calculation-relevant keys (at most 2000, values cut to 100,000 characters).
nlohmann::ordered_json calculation_source_from_form(const nlohmann::ordered_json& form);

// Parameter id to its non-empty formula inputs (input key to text, in input order).
std::map<core::RecordId, nlohmann::ordered_json> formula_inputs_from_source(
    std::span<const core::CalculationParameter> parameters, const nlohmann::ordered_json& source);

double formula_quantity_from_source(const core::CalculationParameter& parameter,
                                    const nlohmann::ordered_json& source, double fallback = 0.0);
// The same over one parameter's inputs alone (input key to the posted value).
double formula_quantity(const core::CalculationParameter& parameter,
                        const nlohmann::ordered_json& inputs, double fallback = 0.0);

struct SheetLayout {
    long long count = 0;
    long long columns = 0;
    long long rows = 0;
    bool rotated = false;
    bool is_default = false;
};
// Best first; the lengths may be numbers or texts, all in one unit.
std::vector<SheetLayout> sheet_layout_options(const nlohmann::ordered_json& parent_width,
                                              const nlohmann::ordered_json& parent_height,
                                              const nlohmann::ordered_json& target_width,
                                              const nlohmann::ordered_json& target_height);

// Rounded quantity for every given parameter: a formula with any input wins over
// "quantity_<id>", which falls back to the legacy "quantity" key, then to `fallback`.
ParameterQuantities quantities_from_source(const nlohmann::ordered_json& source,
                                           std::span<const core::CalculationParameter> parameters,
                                           double fallback = 0.0);

std::vector<core::RecordId> parameter_ids_from_source(const nlohmann::ordered_json& source);

// At most 160 characters.
std::string calculation_parameter_name_from_source(const nlohmann::ordered_json& source,
                                                   core::RecordId parameter_id,
                                                   std::string_view fallback = "");
// Replaces the names of parameter rows in place; article and group rows are left alone.
void apply_calculation_parameter_names(nlohmann::ordered_json& rows,
                                       const nlohmann::ordered_json& source);

// (article id, link id)
using ComponentKey = std::pair<core::RecordId, core::RecordId>;
using ComponentFactors = std::map<ComponentKey, double>;
using ManualComponents = std::set<ComponentKey>;
// Parameters of article links, by parameter id.
using ParameterLookup = std::map<core::RecordId, const core::CalculationParameter*>;

std::map<core::RecordId, double> product_quantities_from_source(
    const nlohmann::ordered_json& source, std::span<const core::CalculationProduct> articles);
ComponentFactors product_component_factors_from_source(
    const nlohmann::ordered_json& source, std::span<const core::CalculationProduct> articles,
    const ParameterLookup& parameters);
ManualComponents product_component_manual_factors_from_source(
    const nlohmann::ordered_json& source, std::span<const core::CalculationProduct> articles);

}  // namespace zelmo::calculation
