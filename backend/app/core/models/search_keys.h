#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo::core {

// The search key of one text: trimmed, fully case-folded, NFKD without combining
// marks, inner whitespace collapsed to single blanks. No value gives "".
std::string normalize_search_key(std::optional<std::string_view> value);

// The combined search text of several values: for each value its case-folded form
// (accents kept) and its search key, each once, joined by blanks.
std::string normalize_search_text(const std::vector<std::string>& values);

}  // namespace zelmo::core
