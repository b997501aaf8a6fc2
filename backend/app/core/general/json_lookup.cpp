#include "app/core/general/json_lookup.h"

#include <cmath>
#include <string>

#include "app/core/values/form_readers.h"

namespace zelmo::core {

const nlohmann::ordered_json& json_member_or_null(const nlohmann::ordered_json& map,
                                                  std::string_view key) {
    static const nlohmann::ordered_json none;
    const nlohmann::ordered_json* member = json_member(map, key);
    return member != nullptr ? *member : none;
}

bool is_unset(const nlohmann::ordered_json* value) {
    return value == nullptr || value->is_null() ||
           (value->is_string() && value->get<std::string>().empty());
}

std::optional<double> json_number(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return std::nullopt;
    if (value.is_number()) {
        const double v = value.get<double>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (value.is_string()) return parse_number(value.get<std::string>());
    return std::nullopt;
}

}  // namespace zelmo::core
