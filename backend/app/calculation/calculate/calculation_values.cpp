/*
 * Small readers that bring loosely typed JSON values to one form, so that groups, information rows
 * and formula summaries agree on what counts as empty, as an id or as a number. Bad input leads to
 * an empty text, no id or a fallback.
 */
#include "app/calculation/calculate/calculation_values.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "app/calculation/pricing/decimal_math.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

using json = nlohmann::ordered_json;

std::string stripped_text(const json& value) {
    return std::string(core::strip_whitespace(core::value_text(value)));
}

// Trims first, so leading whitespace does not use up the allowed characters.
std::string cut_text(std::string_view text, std::size_t characters) {
    return std::string(core::utf8_truncate(core::strip_whitespace(text), characters));
}

bool is_true_word(const json& value) {
    const std::string flag = core::ascii_lower(stripped_text(value));
    return flag == "1" || flag == "on" || flag == "yes" || flag == "true";
}

std::optional<core::RecordId> nonzero_id(const json& value) {
    const auto id = core::safe_int(value);
    if (!id || *id == 0) return std::nullopt;
    return *id;
}

std::optional<core::RecordId> instance_parameter_id(const json& instance) {
    // The key's presence decides, not its value: a parameter_id of 0 gives none, even beside a
    // usable id.
    return nonzero_id(instance.contains("parameter_id") ? lookup(instance, "parameter_id")
                                                        : lookup(instance, "id"));
}

std::string general_text(double value) {
    return format_general(std::isfinite(value) ? value : 0.0);
}

// The first match wins. The pointer leads into parameter.subparameters and holds only while the
// parameter lives unchanged.
const json* subparameter_option(const core::CalculationParameter& parameter,
                                const std::string& id) {
    if (id.empty() || !parameter.subparameters.is_array()) return nullptr;
    for (const auto& option : parameter.subparameters) {
        if (option.is_object() && core::value_text(lookup(option, "id")) == id) return &option;
    }
    return nullptr;
}

double subparameter_number(const json* option, std::string_view key, double fallback) {
    // The fallback also covers an option whose value under the key is no number.
    return option == nullptr ? fallback : core::safe_number(lookup(*option, key), fallback);
}

std::string subparameter_text(const json* option, std::string_view key) {
    return option == nullptr ? std::string() : stripped_text(lookup(*option, key));
}

}  // namespace zelmo::calculation
