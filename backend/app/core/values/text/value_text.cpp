/*
 * Turns numbers and loosely typed JSON values into text. value_text picks the form by the JSON
 * type and hands floats to number_text, which gets digits and exponent from shortest_decimal and
 * only places the point, the zeros and the exponent itself.
 */
#include "app/core/values/text/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace zelmo::core {

ShortestDecimal shortest_decimal(double value) {
    ShortestDecimal result;
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss;
    // number_text writes it as "-0.0".
    result.negative = std::signbit(value);
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back exactly. These are at
    // most 17, so the buffer has ample room.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                         std::chars_format::scientific);
    const std::string_view text(buffer, ec == std::errc{} ? end - buffer : 0);
    // "d.ddde+XX" or "de+XX"
    const auto e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') result.digits.push_back(c);
    }
    if (e != std::string_view::npos) {
        const std::string_view exponent = text.substr(e + 1);
        // from_chars accepts a minus but no plus, so the plus has to be skipped.
        const char* first = exponent.data() + (exponent.front() == '+' ? 1 : 0);
        std::from_chars(first, exponent.data() + exponent.size(), result.exponent);
    }
    if (result.digits.empty()) result.digits.push_back('0');
    return result;
}

std::string number_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const ShortestDecimal d = shortest_decimal(value);
    std::string out = d.negative ? "-" : "";
    const int exp = d.digits == "0" ? 0 : d.exponent;
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            const auto whole = static_cast<std::size_t>(exp) + 1;
            // 1500 has the digits "15" and exponent 3, so whole is 4 and two zeros are added:
            // "1500.0".
            if (d.digits.size() <= whole) {
                out += d.digits;
                out.append(whole - d.digits.size(), '0');
                out += ".0";
            } else {
                // 12.5 has the digits "125" and exponent 1, so two digits go before the point.
                out += d.digits.substr(0, whole);
                out += '.';
                out += d.digits.substr(whole);
            }
        } else {
            out += "0.";
            // 0.00012 has the digits "12" and exponent -4, so three zeros follow the point.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += d.digits;
        }
        return out;
    }
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exp);
    // The exponent has at least two digits, as in "1e-05".
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::string value_text(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::null:
        case nlohmann::ordered_json::value_t::discarded:
            return "";
        case nlohmann::ordered_json::value_t::string:
            return value.get_ref<const std::string&>();
        case nlohmann::ordered_json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case nlohmann::ordered_json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case nlohmann::ordered_json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case nlohmann::ordered_json::value_t::number_float:
            return number_text(value.get<double>());
        default:
            // Non-ASCII characters stay as they are, and broken UTF-8 is replaced where the
            // default handler would throw.
            return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
}

}  // namespace zelmo::core
