#pragma once

#include <optional>
#include <string>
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

// The text of the member `key`, the one reader of a stored value as text: a text as it
// stands, a whole number its digits, a fractional one its shortest form (2.0, 0.1,
// 1000000000000000.0, 1e+16), a truth value "true"/"false", a list or map its compact
// JSON (value_text). Empty when the value is no object, lacks the key or holds null.
// Stored documents, options and presets hold texts and numbers in these members, and the
// pages, PDFs, Word files and exports show them in this form.
std::string member_text(const nlohmann::ordered_json& map, std::string_view key);

// Absent, null or the empty text: a stored document value that was never filled in.
bool is_unset(const nlohmann::ordered_json* value);

// The value as a number: a finite number, or a text that reads as one (parse_number); a
// truth value, an infinite number and anything else give no value.
std::optional<double> json_number(const nlohmann::ordered_json& value);

}  // namespace zelmo::core
