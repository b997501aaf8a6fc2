#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {

// The key by which names are looked up: match_key (NFC, fully case-folded, ß becoming
// ss, blanks collapsed), then NFKD-decomposed with every character of combining class
// != 0 removed, so accents do not count. Broken UTF-8 bytes count as U+FFFD.
std::string normalize_search_key_text(std::string_view text);

// No value is the empty text; other values are taken in their text form (value_text).
std::string normalize_search_key(const nlohmann::ordered_json& value);
std::string normalize_search_key(const std::optional<std::string>& value);
template <TextLike T>
std::string normalize_search_key(const T& text) {
    return normalize_search_key_text(std::string_view(text));
}

}  // namespace zelmo::core
