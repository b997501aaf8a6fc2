#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

// Any plain text argument (literal, std::string, string_view), but never a JSON
// value: lets a helper offer a text overload beside its ordered_json one without
// the two conversions being ambiguous.
template <class T>
concept TextLike = !std::same_as<std::remove_cvref_t<T>, nlohmann::ordered_json> &&
                   std::convertible_to<const T&, std::string_view>;

// The code point U+FFFD, which stands in for every byte of broken UTF-8.
inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool is_valid_utf8(std::string_view text);

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF). Each
// byte that does not start a well-formed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t code_point);

// The text with every broken byte replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// Length in characters (code points); a broken byte counts as one.
std::size_t utf8_length(std::string_view text);

// The first max_code_points characters, never splitting a sequence.
std::string_view utf8_truncate(std::string_view text, std::size_t max_code_points);

// The longest start of at most max_bytes bytes that ends between two characters, for caps
// counted in bytes (a log entry); a broken byte counts as one character.
std::string_view utf8_truncate_bytes(std::string_view text, std::size_t max_bytes);

// White space as the readers strip it: the Unicode White_Space characters plus
// the ASCII separators U+001C to U+001F, i.e. U+0009-000D, U+001C-0020, U+0085,
// U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Zero-width characters (U+200B, U+FEFF) are not white space.
bool is_unicode_whitespace(char32_t code_point);

// Removes that white space at both ends. Broken bytes are never stripped.
std::string_view strip_whitespace(std::string_view text);

// The ASCII blanks protocol text allows around a value (HTTP headers, query values, SQL).
inline constexpr std::string_view ASCII_BLANKS = " \t\r\n";
// The bytes std::isspace takes for white space in the C locale.
inline constexpr std::string_view C_SPACE = " \t\n\v\f\r";

// Removes these ASCII bytes at both ends; unlike strip_whitespace, nothing beyond them.
std::string_view trim_ascii(std::string_view text, std::string_view blanks = ASCII_BLANKS);

// Every run of white space becomes one blank, and the ends are stripped.
std::string collapse_whitespace(std::string_view text);

// A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace zelmo::core
