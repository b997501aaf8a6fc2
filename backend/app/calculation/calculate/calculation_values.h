#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"

namespace zelmo::calculation {

// The longest name of a group, an instance or a parameter in a calculation.
inline constexpr std::size_t MAX_CALCULATION_NAME_CHARACTERS = 160;

// How the values of a stored or posted calculation read where the groups, the information
// rows and the formula summaries take them: texts, ids, flags, numbers and the chosen
// subparameter option.

// The value as text (value_text), trimmed.
std::string stripped_text(const nlohmann::ordered_json& value);
// The text trimmed and cut to so many characters.
std::string cut_text(std::string_view text, std::size_t characters);
// "1", "on", "yes" or "true" in any case, trimmed.
bool is_true_word(const nlohmann::ordered_json& value);
// The id the value holds; none for 0 or a value that holds no id.
std::optional<core::RecordId> nonzero_id(const nlohmann::ordered_json& value);
// The parameter a group's instance stands for: its parameter_id when it has the key, else
// its id; none for 0.
std::optional<core::RecordId> instance_parameter_id(const nlohmann::ordered_json& instance);
// %g: at most six significant digits (30, 29.7, 2.5); a non-finite value as 0.
std::string general_text(double value);

// The parameter's subparameter option with this id (compared as text); none for an empty id.
const nlohmann::ordered_json* subparameter_option(const core::CalculationParameter& parameter,
                                                  const std::string& id);
// The option's number under the key; the fallback without an option.
double subparameter_number(const nlohmann::ordered_json* option, std::string_view key,
                           double fallback);
// The option's trimmed text under the key; empty without an option.
std::string subparameter_text(const nlohmann::ordered_json* option, std::string_view key);

}  // namespace zelmo::calculation
