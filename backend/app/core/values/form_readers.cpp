/*
 * Turns posted form values and JSON values into numbers, whole numbers, booleans, quantities,
 * colours and clean text without throwing for unreadable numbers. The overloads for JSON and
 * optional strings settle booleans, numbers and absent values first and pass the rest to the
 * matching _text function. The numeric text readers all end in parse_number, which accepts a plain
 * decimal form only. Money text is rewritten before that, so a decimal comma works for safe_number
 * but not for whole numbers or quantities.
 */
#include "app/core/values/form_readers.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/core/values/text/char_classes.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::core {

namespace {

// Returns pos unchanged when no digit stands there, so the difference is the number of digits
// read.
std::size_t skip_digits(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_ascii_digit(text[pos])) ++pos;
    return pos;
}

// A number with more than 2^63 in magnitude cannot be cut to an int64.
std::optional<std::int64_t> truncate_to_int(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::trunc(value);
    // The lower bound -2^63 is a valid int64 and is kept. The upper test needs >= because 2^63 is
    // exact as a double but one more than INT64_MAX. Casting a value outside the range would be
    // undefined behaviour.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::optional<double> finite_number(const nlohmann::ordered_json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// A text of blanks is not covered here and goes on to the text reader.
bool is_no_value(const nlohmann::ordered_json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Drops both kinds of apostrophe as thousands separators and turns commas into points: "1'234,50"
// becomes "1234.50". A text such as "1.234,50" becomes "1.234.50", which parse_number refuses at
// the second point.
std::string rewrite_number_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') continue;
        if (text.substr(i, 3) == "\xE2\x80\x99") {  // ’
            // The mark is three bytes long in UTF-8; the loop's own step skips the third.
            i += 2;
            continue;
        }
        out.push_back(text[i] == ',' ? '.' : text[i]);
    }
    return out;
}

}  // namespace

// Checks the whole syntax by hand before converting, because from_chars would also accept words
// such as "inf" and "nan" and would stop quietly at trailing text.
std::optional<double> parse_number(std::string_view raw) {
    const std::string_view text = strip_whitespace(raw);
    std::size_t pos = 0;
    const bool negative = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t mantissa_begin = pos;

    const std::size_t int_end = skip_digits(text, pos);
    const std::size_t int_digits = int_end - pos;
    pos = int_end;
    std::size_t frac_digits = 0;
    std::size_t frac_begin = pos;
    if (pos < text.size() && text[pos] == '.') {
        frac_begin = pos + 1;
        const std::size_t frac_end = skip_digits(text, frac_begin);
        frac_digits = frac_end - frac_begin;
        pos = frac_end;
    }
    // One side of the point may be empty, so "5." and ".5" pass, but a lone "." does not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        const bool exp_negative = pos < text.size() && text[pos] == '-';
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        const std::size_t exp_end = skip_digits(text, pos);
        if (exp_end == pos) return std::nullopt;
        // Stops adding digits once the exponent reaches 100000, so it never exceeds 999999 and
        // cannot overflow, however many digits are posted.
        for (std::size_t i = pos; i < exp_end && exponent < 100000; ++i) {
            exponent = exponent * 10 + (text[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
        pos = exp_end;
    }
    if (pos != text.size()) return std::nullopt;

    // from_chars takes no leading "+", so parse from the mantissa with our own sign.
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data() + mantissa_begin, text.data() + text.size(),
                                           value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Either too large (unreadable, like infinity) or too small (zero). The
        // decimal magnitude tells which: position of the first non-zero digit.
        const std::string_view whole = text.substr(mantissa_begin, int_digits);
        const std::string_view fraction = text.substr(frac_begin, frac_digits);
        long long magnitude = 0;
        const auto first_nonzero = whole.find_first_not_of('0');
        if (first_nonzero != std::string_view::npos) {
            magnitude = static_cast<long long>(whole.size() - first_nonzero);
        } else {
            const auto lead = fraction.find_first_not_of('0');
            magnitude = lead == std::string_view::npos ? 0 : -static_cast<long long>(lead);
        }
        // Examples: "123e400" has magnitude 3, and 3 + 400 is positive, so it is too large and
        // gives no value. "0.001e-400" has magnitude -2, and -2 - 400 is negative, so it reads as
        // zero.
        if (magnitude + exponent > 0) return std::nullopt;
        return negative ? -0.0 : 0.0;
    }
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// ---- safe_number ----

double safe_number_text(std::string_view text, double default_value) {
    if (text.empty()) return default_value;
    return parse_money_text(text).value_or(default_value);
}

std::optional<double> parse_money_text(std::string_view text) {
    return parse_number(rewrite_number_text(text));
}

double safe_number(const nlohmann::ordered_json& value, double default_value) {
    // A JSON true is not taken as 1 here, unlike in quantity_from_value.
    if (value.is_boolean()) return default_value;
    if (value.is_number()) return finite_number(value).value_or(default_value);
    if (is_no_value(value)) return default_value;
    return safe_number_text(value_text(value), default_value);
}

double safe_number(const std::optional<std::string>& value, double default_value) {
    return value ? safe_number_text(*value, default_value) : default_value;
}

// ---- safe_int ----

std::optional<std::int64_t> safe_int_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto number = parse_number(text);
    if (!number) return std::nullopt;
    // The fraction is cut, not rounded: "12.7" gives 12, "-12.7" gives -12 and "1e3" gives 1000.
    return truncate_to_int(*number);
}

std::optional<std::int64_t> safe_int(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return std::nullopt;
    // Integers are taken directly, since a detour through double would lose digits above 2^53.
    // Unsigned values beyond INT64_MAX are refused because they would turn negative in an int64.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number()) return truncate_to_int(value.get<double>());
    if (is_no_value(value)) return std::nullopt;
    return safe_int_text(value_text(value));
}

std::optional<std::int64_t> safe_int(const std::optional<std::string>& value) {
    return value ? safe_int_text(*value) : std::nullopt;
}

// ---- safe_bool ----

bool safe_bool_text(std::string_view text, bool default_value) {
    if (text.empty()) return default_value;
    const std::string word = ascii_lower(strip_whitespace(text));
    // Only these four words mean false, in either case and with blanks around them; an unknown
    // word counts as true.
    return !(word == "0" || word == "no" || word == "off" || word == "false");
}

bool safe_bool(const nlohmann::ordered_json& value, bool default_value) {
    if (value.is_boolean()) return value.get<bool>();
    if (is_no_value(value)) return default_value;
    return safe_bool_text(value_text(value), default_value);
}

bool safe_bool(const std::optional<std::string>& value, bool default_value) {
    return value ? safe_bool_text(*value, default_value) : default_value;
}

// ---- quantity_from_value ----

namespace {

// Negative quantities become 0, and so does -0.0, because the comparison is strict.
double non_negative(double quantity) { return quantity > 0.0 ? quantity : 0.0; }

}  // namespace

double quantity_from_value_text(std::string_view text, double fallback) {
    if (text.empty()) return fallback;
    const auto number = parse_number(text);
    // A readable negative number gives 0, not the fallback, which is kept for absent or unreadable
    // input: "-3" gives 0, "abc" the fallback.
    return number ? non_negative(*number) : fallback;
}

double quantity_from_value(const nlohmann::ordered_json& value, double fallback) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) {
        const auto number = finite_number(value);
        return number ? non_negative(*number) : fallback;
    }
    if (is_no_value(value)) return fallback;
    return quantity_from_value_text(value_text(value), fallback);
}

double quantity_from_value(const std::optional<std::string>& value, double fallback) {
    return value ? quantity_from_value_text(*value, fallback) : fallback;
}

// ---- sanitize_hex_color ----

std::string sanitize_hex_color_text(std::string_view text, std::string_view default_value) {
    const std::string_view trimmed = strip_whitespace(text);
    // Only the long form passes: "#AABBCC" comes back as "#aabbcc", while "#abc" gives the
    // default.
    if (trimmed.size() != 7 || trimmed[0] != '#') return std::string(default_value);
    for (char c : trimmed.substr(1)) {
        const bool hex = is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::string(default_value);
    }
    return ascii_lower(trimmed);
}

std::string sanitize_hex_color(const nlohmann::ordered_json& value,
                               std::string_view default_value) {
    return sanitize_hex_color_text(value_text(value), default_value);
}

std::string sanitize_hex_color(const std::optional<std::string>& value,
                               std::string_view default_value) {
    return sanitize_hex_color_text(value.value_or(""), default_value);
}

// ---- posted texts ----

std::string clean_posted_text(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        // char may be signed, and the bytes of a multi-byte UTF-8 character would then be
        // negative, fall below 0x20 and be dropped.
        const auto byte = static_cast<unsigned char>(c);
        // Tab and line feed stay, but a carriage return goes, so "\r\n" line ends become "\n".
        if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) continue;
        clean.push_back(c);
    }
    return clean;
}

}  // namespace zelmo::core
