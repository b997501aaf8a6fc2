#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Loose readers of form and JSON values as the pricing needs them. They never
// throw: what they cannot read gives the caller's default.
namespace zelmo::calculation::readers {

// A text in plain decimal notation (sign, digits, point, exponent) or a word for
// infinity / not-a-number, blanks around it allowed; nothing else.
std::optional<double> parse_number_text(std::string_view text);

// The value in its text form: texts as they are, numbers as their shortest text
// (whole floats with ".0"), no value as the empty text.
std::string value_text(const nlohmann::ordered_json& value);

// True for no value and for the empty text.
bool is_blank_value(const nlohmann::ordered_json& value);

// Apostrophes dropped, commas as points; booleans and unreadable texts give the default.
double safe_number(const nlohmann::ordered_json& value, double fallback = 0.0);
// A finite number cut toward zero; no value otherwise.
std::optional<long long> safe_int(const nlohmann::ordered_json& value);
bool safe_bool(const nlohmann::ordered_json& value, bool fallback = false);
// No rewriting of the text; true is 1, negative numbers and NaN give 0.
double quantity_from_value(const nlohmann::ordered_json& value, double fallback = 0.0);
// The text with commas as points, trimmed; missing, empty or unreadable: the default.
double float_from_text(const std::optional<std::string>& text, double fallback);

// "CHF 1'234.50": two decimals of the exact double (ties to even), "'" between groups.
std::string format_money(double amount, std::string_view currency = "CHF");

std::string strip(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace zelmo::calculation::readers

namespace zelmo::calculation::readers {

// The first `count` characters (code points) of a UTF-8 text.
std::string cut_characters(std::string_view text, std::size_t count);

}  // namespace zelmo::calculation::readers
