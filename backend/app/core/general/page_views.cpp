/*
 * Holds what several general pages share: the headers for indexable pages and the template's view
 * of a user, limited to the five members listed here.
 */
#include "app/core/general/page_views.h"

#include <nlohmann/json.hpp>

namespace zelmo::core {

const std::vector<std::pair<std::string, std::string>> SEO_INDEX_HEADERS = {
    {"Content-Language", "de-CH"}, {"X-Robots-Tag", "index, follow"}};

nlohmann::ordered_json user_view(const User& user) {
    return {{"id", user.id},
            {"username", user.username},
            {"full_name", user.full_name},
            {"has_full_name", !user.full_name.empty()},
            {"role", user.role}};
}

}  // namespace zelmo::core
