/*
 * Reads members of stored JSON leniently: a missing member, a wrong type or an unreadable number
 * becomes an empty result instead of an exception.
 */
#include "app/core/general/json_lookup.h"

#include <cmath>
#include <string>

#include "app/core/values/form_readers.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::core {

const nlohmann::ordered_json& json_member_or_null(const nlohmann::ordered_json& map,
                                                  std::string_view key) {
    // Static, so the returned reference outlives the call; a found member instead lives only as
    // long as `map`.
    static const nlohmann::ordered_json none;
    const nlohmann::ordered_json* member = json_member(map, key);
    return member != nullptr ? *member : none;
}

std::string member_text(const nlohmann::ordered_json& map, std::string_view key) {
    const nlohmann::ordered_json* member = json_member(map, key);
    return member == nullptr ? std::string() : value_text(*member);
}

// A 0, a false and an empty list count as filled in.
bool is_unset(const nlohmann::ordered_json* value) {
    return value == nullptr || value->is_null() ||
           (value->is_string() && value->get<std::string>().empty());
}

std::optional<double> json_number(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return std::nullopt;
    if (value.is_number()) {
        const double v = value.get<double>();
        // Infinity and NaN give no value, so callers can calculate with the result without testing
        // it.
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (value.is_string()) return parse_number(value.get<std::string>());
    return std::nullopt;
}

}  // namespace zelmo::core
