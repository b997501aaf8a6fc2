#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {

// Readers of loosely typed values: posted texts, values from stored JSON and
// query parameters (a posted form's fields: web/posted_fields.*). None of them throws;
// each has a fixed answer for what it cannot read. A JSON null, and a std::optional without a
// value, is "no value".
//
// A text reads as a number when, with the white space around it removed, it is
// [+-]digits[.digits][(e|E)[+-]digits] (".5" and "5." too). Infinity and
// not-a-number, as words or as values, never read as a number.
std::optional<double> parse_number(std::string_view text);

// No value or the empty text: the default. A number is taken as it is; a flag is
// unreadable. A text loses every "'" and "’", has every "," read as ".", then is
// read as a number (1'234,50 gives 1234.5; 1,234.50 the default).
double safe_number(const nlohmann::ordered_json& value, double default_value = 0.0);
double safe_number(const std::optional<std::string>& value, double default_value = 0.0);
double safe_number_text(std::string_view text, double default_value = 0.0);
// A money text as people write it here: "0,45", "1'000", "1’000.50" (the rewriting of
// safe_number). No value for a text that still does not read, and for the empty text.
std::optional<double> parse_money_text(std::string_view text);
template <TextLike T>
double safe_number(const T& text, double default_value = 0.0) {
    return safe_number_text(std::string_view(text), default_value);
}

// No value or the empty text: no value. Otherwise read as a number (no rewriting)
// and cut toward zero: 12.9 gives 12, 1e3 gives 1000. A flag, an unreadable text
// and a number outside the 64-bit range give no value.
std::optional<std::int64_t> safe_int(const nlohmann::ordered_json& value);
std::optional<std::int64_t> safe_int(const std::optional<std::string>& value);
std::optional<std::int64_t> safe_int_text(std::string_view text);
template <TextLike T>
std::optional<std::int64_t> safe_int(const T& text) {
    return safe_int_text(std::string_view(text));
}

// No value or the empty text: the default. A flag is itself. Anything else is
// false when its text, trimmed and lower-cased, is "0", "no", "off" or "false",
// and true otherwise (so the texts "nein" and "0.0" are true, the number 0 false).
bool safe_bool(const nlohmann::ordered_json& value, bool default_value = false);
bool safe_bool(const std::optional<std::string>& value, bool default_value = false);
bool safe_bool_text(std::string_view text, bool default_value = false);
template <TextLike T>
bool safe_bool(const T& text, bool default_value = false) {
    return safe_bool_text(std::string_view(text), default_value);
}

// No value or the empty text: the fallback. A flag is 1 or 0; otherwise read as a
// number without rewriting (1,5 is unreadable: the fallback); a negative number gives 0.
double quantity_from_value(const nlohmann::ordered_json& value, double fallback = 0.0);
double quantity_from_value(const std::optional<std::string>& value, double fallback = 0.0);
double quantity_from_value_text(std::string_view text, double fallback = 0.0);
template <TextLike T>
double quantity_from_value(const T& text, double fallback = 0.0) {
    return quantity_from_value_text(std::string_view(text), fallback);
}

// "#" and exactly six hexadecimal digits after trimming, in lower case; else the default.
std::string sanitize_hex_color(const nlohmann::ordered_json& value, std::string_view default_value);
std::string sanitize_hex_color(const std::optional<std::string>& value,
                               std::string_view default_value);
std::string sanitize_hex_color_text(std::string_view text, std::string_view default_value);
template <TextLike T>
std::string sanitize_hex_color(const T& text, std::string_view default_value) {
    return sanitize_hex_color_text(std::string_view(text), default_value);
}

// A posted text as it may be stored: tab and line feed stay, every other C0 control
// character (so a carriage return before a line feed too) and DEL are dropped. Every
// text field passes here once, declared (route table) or read by a handler (form_text).
std::string clean_posted_text(std::string_view text);

}  // namespace zelmo::core
