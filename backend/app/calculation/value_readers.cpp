/*
 * Turns loosely typed JSON values and texts into numbers, booleans and display text, with a
 * default or an empty result for what cannot be read. The readers of JSON values sort out blanks
 * and types first; number texts then go to parse_number_text, which checks the whole spelling
 * before anything is converted. The readers differ mainly in which characters they rewrite
 * beforehand and in how they treat booleans and negative numbers.
 */
#include "app/calculation/value_readers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/calculation/decimal_math.h"

namespace zelmo::calculation::readers {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the argument, so it is valid only as long as that text is.
std::string_view trim_view(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Python's str() of a float: shortest round trip, ".0" on whole numbers,
// exponent form below 1e-4 and from 1e16.
std::string float_text(double value) {
    // NaN fails both magnitude tests below, so it would be written in fixed form and end up as
    // "nan.0".
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const double magnitude = std::abs(value);
    // Zero is excepted from the lower bound, so it gives "0.0" and not an exponent form.
    const auto format = (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16))
                            ? std::chars_format::scientific
                            : std::chars_format::fixed;
    // Fixed form is limited to magnitudes from 1e-4 to below 1e16, so the shortest text fits the
    // buffer easily and the error code needs no check.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, format).ptr;
    std::string text(buffer, end);
    if (format == std::chars_format::fixed && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string strip(std::string_view text) { return std::string(trim_view(text)); }

std::string ascii_lower(std::string_view text) {
    std::string result(text);
    // std::tolower is undefined for negative values, which bytes of UTF-8 text can be as plain
    // char, hence the cast.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::optional<double> parse_number_text(std::string_view text) {
    const std::string_view body = trim_view(text);
    std::string_view rest = body;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    const std::string word = ascii_lower(rest);
    if (word == "inf" || word == "infinity" || word == "nan") {
        const bool negative = !body.empty() && body.front() == '-';
        if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    std::size_t i = 0;
    // Counts the digits on both sides of the point together, so "5." and ".5" are numbers while
    // "." alone is not.
    std::size_t digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++exponent_digits;
        // "1e" and "1e+" are refused as a whole; strtod would read the 1 and ignore the rest.
        if (exponent_digits == 0) return std::nullopt;
    }
    // A remainder refuses the text, so "12 Stk" is not read as 12, and "0x1F", which strtod would
    // accept, stays out.
    if (i != rest.size()) return std::nullopt;
    // strtod needs a terminating null, which a view does not promise. "1e999" passes the check
    // above and comes back as infinity.
    const std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
}

std::string value_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_null()) return "";
    if (value.is_number_float()) return float_text(value.get<double>());
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    // Integers, arrays and objects arrive here and are written as JSON.
    return value.dump();
}

bool is_blank_value(const nlohmann::ordered_json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

double safe_number(const nlohmann::ordered_json& value, double fallback) {
    if (is_blank_value(value) || value.is_boolean()) return fallback;
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return fallback;
    std::string text;
    const std::string& raw = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\'') continue;
        // This is the typographic apostrophe, three bytes in UTF-8; two are skipped here and the
        // third by the loop. "1’234,5" becomes "1234.5", while "1,234.5" gets two points and falls
        // back.
        if (raw.compare(i, 3, "\xE2\x80\x99") == 0) {
            i += 2;
            continue;
        }
        text.push_back(raw[i] == ',' ? '.' : raw[i]);
    }
    return parse_number_text(text).value_or(fallback);
}

std::optional<long long> safe_int(const nlohmann::ordered_json& value) {
    if (is_blank_value(value) || value.is_boolean()) return std::nullopt;
    if (value.is_number_integer()) {
        // An unsigned value above the signed maximum would turn negative in the conversion, so it
        // gives no value.
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() >
                static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            return std::nullopt;
        }
        return value.get<long long>();
    }
    std::optional<double> number;
    if (value.is_number()) number = value.get<double>();
    if (value.is_string()) number = parse_number_text(value.get_ref<const std::string&>());
    if (!number || !std::isfinite(*number)) return std::nullopt;
    const double whole = std::trunc(*number);
    // Converting a double beyond the range of long long is undefined. The bound lies slightly
    // under 2^63, about 9.22e18, so the few values between are refused too.
    if (std::abs(whole) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(whole);
}

bool safe_bool(const nlohmann::ordered_json& value, bool fallback) {
    if (is_blank_value(value)) return fallback;
    if (value.is_boolean()) return value.get<bool>();
    const std::string text = ascii_lower(strip(value_text(value)));
    // Only these four words mean false; other non-blank values are true. The integer 0 is written
    // "0" and is false, the float 0.0 is written "0.0" and is true.
    return !(text == "0" || text == "no" || text == "off" || text == "false");
}

double quantity_from_value(const nlohmann::ordered_json& value, double fallback) {
    if (is_blank_value(value)) return fallback;
    std::optional<double> number;
    if (value.is_boolean()) number = value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) number = value.get<double>();
    if (value.is_string()) number = parse_number_text(value.get_ref<const std::string&>());
    if (!number) return fallback;
    // NaN needs its own test because NaN < 0 is false. Infinity passes through.
    if (std::isnan(*number) || *number < 0) return 0.0;
    return *number;
}

double float_from_text(const std::optional<std::string>& text, double fallback) {
    if (!text || text->empty()) return fallback;
    std::string rewritten = *text;
    // Only commas are rewritten: "2,5" gives 2.5, but "1'000" keeps its apostrophe and gives the
    // fallback.
    for (char& c : rewritten) {
        if (c == ',') c = '.';
    }
    return parse_number_text(rewritten).value_or(fallback);
}

std::string format_money(double amount, std::string_view currency) {
    std::string digits = format_fixed(amount, 2);
    std::string sign;
    // The sign is set aside before grouping; otherwise "-123" would count as four characters and
    // become "-'123".
    if (!digits.empty() && digits.front() == '-') {
        sign = "-";
        digits.erase(0, 1);
    }
    const auto point = digits.find('.');
    std::string whole = digits.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : digits.substr(point);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A mark goes in wherever the digits left are a multiple of three: in "1234567" before
        // positions 1 and 4, giving 1'234'567.
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped.push_back('\'');
        grouped.push_back(whole[i]);
    }
    std::string result(currency);
    for (char& c : result) {
        if (c == ',') c = '\'';
    }
    return result + " " + sign + grouped + fraction;
}

}  // namespace zelmo::calculation::readers

namespace zelmo::calculation::readers {

std::string cut_characters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Bytes of the form 10xxxxxx continue a character, so counting and cutting happen only at
        // a first byte. For "für" and 2 the cut falls before "r", after three bytes.
        if ((byte & 0xC0) != 0x80) {
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

}  // namespace zelmo::calculation::readers
