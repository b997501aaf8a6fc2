#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/core/general/json_lookup.h"

namespace zelmo::calculation {

// The map's value under the key, or a null value when the map is no map or lacks it.
inline const nlohmann::ordered_json& lookup(const nlohmann::ordered_json& map,
                                            std::string_view key) {
    return core::json_member_or_null(map, key);
}

// An empty map with room for `keys` entries. An ordered map grows as a vector whose
// entries (with their const keys) are copied, not moved, so a view that grows past its
// room copies every value it holds, the long lists too.
inline nlohmann::ordered_json object_with_room(std::size_t keys) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    map.get_ref<nlohmann::ordered_json::object_t&>().reserve(keys);
    return map;
}

}  // namespace zelmo::calculation
