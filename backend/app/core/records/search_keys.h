#pragma once

#include <string>
#include <vector>

#include "app/core/values/text/search_key.h"

namespace zelmo::core {

// The combined search text of several values: for each value its case-folded form
// (accents kept) and its search key, each once, joined by blanks.
std::string normalize_search_text(const std::vector<std::string>& values);

}  // namespace zelmo::core
