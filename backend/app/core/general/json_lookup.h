#pragma once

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

}  // namespace zelmo::core
