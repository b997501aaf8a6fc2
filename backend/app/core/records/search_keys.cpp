/*
 * Builds one search text from several values, collecting the distinct forms first and joining them
 * afterwards in the order they were met.
 */
#include "app/core/records/search_keys.h"

#include <algorithm>
#include "app/core/values/text/text_key.h"

namespace zelmo::core {

std::string normalize_search_text(const std::vector<std::string>& values) {
    std::vector<std::string> parts;
    for (const auto& value : values) {
        for (std::string part : {match_key(value), normalize_search_key_text(value)}) {
            // Empty forms are dropped, and the check covers the forms of earlier values too.
            if (part.empty() || std::find(parts.begin(), parts.end(), part) != parts.end())
                continue;
            parts.push_back(std::move(part));
        }
    }
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined.push_back(' ');
        joined += part;
    }
    return joined;
}

}  // namespace zelmo::core
