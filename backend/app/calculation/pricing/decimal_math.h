#pragma once

#include <optional>
#include <string>

namespace zelmo::calculation {

// Decimal arithmetic on the shortest round-trip text of a double, so that the
// numbers a user typed behave as written (2.675 rounds to 2.68, 0.3 / 0.1 is 3).

// core::decimal_text_half_up read back as a double (negative places count as 0).
// No value for a non-finite number or a result of more than 28 significant digits.
std::optional<double> round_decimal_half_up(double value, int places);

// numerator / denominator to 28 significant digits (ties to even), optionally
// floored to a whole number. No value for non-finite input or a zero denominator.
std::optional<double> decimal_quotient(double numerator, double denominator, bool floor_to_whole);

// printf "%.Nf": fixed notation, "." as decimal point, no grouping.
std::string format_fixed(double value, int places);

// printf "%g": the short general form (1000 gives 1000, 0.5 gives 0.5).
std::string format_general(double value);

}  // namespace zelmo::calculation
