#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/pricing/choice_entry.h"
#include "app/core/records/formula_types.h"

namespace zelmo::calculation {

// The one list lives with the parameter record, which keeps only these keys.
using core::FORMULA_TYPES;

// The key set of FORMULA_TYPES.
bool is_formula_type_key(std::string_view text);

// Length unit to its factor in metres, in this order.
inline constexpr std::array<std::pair<std::string_view, double>, 3> DIMENSION_UNITS{{
    {"mm", 0.001},
    {"cm", 0.01},
    {"m", 1.0},
}};

bool is_dimension_unit(std::string_view text);
// The factor of a unit; any other text counts as "cm".
double dimension_unit_factor(std::string_view unit);

// {formula_type, parent_width, parent_height, dimension_unit, waste_percent}.
// The numbers may be numbers or texts.
nlohmann::ordered_json clean_formula_config(std::string_view formula_type,
                                            const nlohmann::ordered_json& sheet_width,
                                            const nlohmann::ordered_json& sheet_height,
                                            std::string_view dimension_unit,
                                            const nlohmann::ordered_json& waste_percent);
nlohmann::ordered_json clean_formula_config(std::string_view formula_type);

// At most 100 rows {id, name, width, height, depth, multiplier, unit, is_default},
// exactly one of them the default.
nlohmann::ordered_json clean_subparameters(const nlohmann::ordered_json& value);

// The rows of the curve editor's form; ids follow the posted positions.
nlohmann::ordered_json subparameters_from_form_rows(const std::vector<std::string>& names,
                                                    const std::vector<std::string>& widths,
                                                    const std::vector<std::string>& heights,
                                                    const std::vector<std::string>& depths,
                                                    const std::vector<std::string>& multipliers,
                                                    const std::vector<std::string>& units,
                                                    const std::vector<std::string>& default_rows);

// {name, width, height, depth, multiplier, unit}, or an empty object for a blank name.
nlohmann::ordered_json clean_subparameter_preset(const nlohmann::ordered_json& name,
                                                 const nlohmann::ordered_json& width,
                                                 const nlohmann::ordered_json& height,
                                                 const nlohmann::ordered_json& depth,
                                                 const nlohmann::ordered_json& multiplier,
                                                 const nlohmann::ordered_json& unit);

}  // namespace zelmo::calculation
