#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"

namespace zelmo::calculation {

// The one-line summary of a parameter's formula inputs, which its quote row shows beside
// its type and an article saved from the calculation keeps in its description.

// "2 Stunden 30 Minuten", "A4: 21 × 29.7 cm, 2 Nutzen, Zielmenge 1000"; empty for none.
std::string formula_selection_summary(const core::CalculationParameter& parameter,
                                      const nlohmann::ordered_json& formula_keys);
// The same over one parameter's inputs (input key to the posted value).
std::string formula_inputs_summary(const core::CalculationParameter& parameter,
                                   const nlohmann::ordered_json& inputs);

}  // namespace zelmo::calculation
