#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelmo::core {

// The member `key` of a JSON object, or null when the value is no object or lacks the key.
inline const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& map,
                                                 std::string_view key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// The member `key` of a JSON object, or a null value when the value is no object or lacks
// the key.
const nlohmann::ordered_json& json_member_or_null(const nlohmann::ordered_json& map,
                                                  std::string_view key);

// Absent, null or the empty text: a stored document value that was never filled in.
bool is_unset(const nlohmann::ordered_json* value);

// The value as a number: a finite number, or a text that reads as one (parse_number); a
// truth value, an infinite number and anything else give no value.
std::optional<double> json_number(const nlohmann::ordered_json& value);

}  // namespace zelmo::core
