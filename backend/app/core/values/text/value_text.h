#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

// The shortest decimal digits that read back as the same double:
// value = (negative ? -1 : 1) * d1.d2d3... * 10^exponent. Zero has the digits "0".
// Only for finite values.
struct ShortestDecimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};
ShortestDecimal shortest_decimal(double value);

// The shortest text that reads back as the same double, whole numbers with ".0"
// (34.0), exponent form below 1e-4 and from 1e16 (1e-05, 1e+16); "nan", "inf", "-inf".
std::string number_text(double value);

// The text form of a loosely typed value: no value (null) is the empty text, a
// text itself, a flag "true"/"false", an integer its digits, a float number_text,
// a list or map its compact JSON.
std::string value_text(const nlohmann::ordered_json& value);

}  // namespace zelmo::core
