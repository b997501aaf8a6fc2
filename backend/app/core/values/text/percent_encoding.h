#pragma once

#include <string>
#include <string_view>

namespace zelmo::core {

// %XX becomes its byte (a "%" without two hex digits stays); with plus_is_space, "+" is a blank.
std::string url_decode(std::string_view text, bool plus_is_space = true);
// Percent-encodes (%XX, upper case) everything but the unreserved characters
// A-Z a-z 0-9 - . _ ~; with space_as_plus, as form encoding does, a blank is "+".
std::string url_encode(std::string_view text, bool space_as_plus = false);

}  // namespace zelmo::core
