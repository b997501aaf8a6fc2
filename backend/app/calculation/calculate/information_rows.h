#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"

namespace zelmo::calculation {

// The rows of information parameters: zero-priced rows that carry a text for the PDF
// (an option, a size, a factor), read from the calculation's pdf_info_ keys and back.

// "pdf_info_<id>_<key>"
std::string pdf_info_key(core::RecordId parameter_id, std::string_view input_key);
// The prefixed key when present (also when empty), else the bare key, else the default.
nlohmann::ordered_json pdf_info_value(const nlohmann::ordered_json& source,
                                      core::RecordId parameter_id, std::string_view input_key,
                                      const nlohmann::ordered_json& default_value);

// option, text, width, height, depth, multiplier, unit, save of one information parameter.
nlohmann::ordered_json pdf_info_inputs(const core::CalculationParameter& parameter,
                                       const nlohmann::ordered_json& source);
// Information parameter id to its inputs; other parameters are left out.
std::map<core::RecordId, nlohmann::ordered_json> pdf_info_inputs_from_source(
    std::span<const core::CalculationParameter> parameters, const nlohmann::ordered_json& source);
// "Karton, 30 × 20 × 10 cm, Faktor 2" and the inputs it was made from.
std::pair<std::string, nlohmann::ordered_json> pdf_info_display_value(
    const core::CalculationParameter& parameter, const nlohmann::ordered_json& source);
// The information row (30 keys) of one information parameter from its inputs; it keeps the
// typed text (`information_text`) beside the text shown (`information_value`: the typed
// text, else the option's or the parameter's, with size and factor).
nlohmann::ordered_json pdf_information_row(const core::CalculationParameter& parameter,
                                           const nlohmann::ordered_json& source);
// One information row per information parameter, in the given order.
nlohmann::ordered_json pdf_information_quote_items(
    std::span<const core::CalculationParameter> parameters, const nlohmann::ordered_json& inputs);
// The bare inputs (all texts) of a stored information row: its typed text only, so a
// re-calculation never adds the size and factor to it again (a row stored without the typed
// text gives its shown text without the size and factor its inputs add).
nlohmann::ordered_json pdf_info_source_from_component(const nlohmann::ordered_json& row);

}  // namespace zelmo::calculation
