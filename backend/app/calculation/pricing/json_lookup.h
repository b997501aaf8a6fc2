#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelmo::calculation {

// The map's value under the key, or a null value when the map is no map or lacks it.
inline const nlohmann::ordered_json& lookup(const nlohmann::ordered_json& map,
                                            std::string_view key) {
    static const nlohmann::ordered_json missing;
    if (!map.is_object()) return missing;
    const auto it = map.find(std::string(key));
    return it == map.end() ? missing : *it;
}

}  // namespace zelmo::calculation
