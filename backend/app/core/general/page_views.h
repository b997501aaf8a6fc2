#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"

namespace zelmo::core {

// Answer headers of the pages that search engines may index.
extern const std::vector<std::pair<std::string, std::string>> SEO_INDEX_HEADERS;

// The signed-in user as the general pages show it.
nlohmann::ordered_json user_view(const User& user);

}  // namespace zelmo::core
