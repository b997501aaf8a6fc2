#pragma once

#include <string>
#include <string_view>

namespace zelmo::shell {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The text without Unicode white space at both ends is empty. Expects valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace zelmo::shell
