/*
 * Rounds, divides and adds doubles as the decimals their shortest texts write, using big integers
 * so that no binary error enters on the way. decimal_of splits a double into coefficient and
 * exponent, the exact work happens on those, and to_double turns the result back into the nearest
 * double. Rounding goes through decimal text instead, and CentSum needs only whole cents. The two
 * formatters at the end are plain printf conversions and do not follow the decimal rules.
 */
#include "app/calculation/pricing/decimal_math.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using boost::multiprecision::cpp_int;

constexpr int PRECISION = 28;

// value = (negative ? -1 : 1) * coefficient * 10^exponent
struct Decimal {
    bool negative = false;
    cpp_int coefficient;
    long exponent = 0;
};

// Squares the base once per bit of n: for 5 (binary 101) it multiplies 10 by 10^4. Zero or a
// negative n gives 1, so callers pass the size of a shift, not a signed exponent.
cpp_int power_of_ten(long n) {
    cpp_int result = 1;
    cpp_int base = 10;
    while (n > 0) {
        if (n & 1) result *= base;
        base *= base;
        n >>= 1;
    }
    return result;
}

// Expects a value of at least 0, since a minus sign in the text would count as a digit.
long digit_count(const cpp_int& value) {
    if (value == 0) return 1;
    return static_cast<long>(value.str().size());
}

// Only called with finite doubles.
Decimal decimal_of(double value) {
    const core::ShortestDecimal shortest = core::shortest_decimal(value);
    Decimal result;
    result.negative = shortest.negative;
    result.coefficient = shortest.digits == "0" ? cpp_int(0) : cpp_int(shortest.digits);
    // Moves the point behind the last digit: 2.675 has the digits 2675 and the leading exponent 0,
    // so the exponent becomes 0 - 4 + 1 = -3.
    result.exponent = shortest.exponent - static_cast<long>(shortest.digits.size()) + 1;
    return result;
}

// Significant digits of a plain decimal text ("-0012.30" has 4); zero has one.
long significant_digits(std::string_view text) {
    long count = 0;
    for (const char c : text) {
        if (c >= '1' && c <= '9') {
            ++count;
        } else if (c == '0' && count > 0) {
            // Zeros after the first other digit count, trailing ones too: "100.00" has 5.
            ++count;
        }
    }
    return std::max(count, 1L);
}

// Expects the coefficient without its sign. Reading a text such as "-2675e-3" rounds once, where
// multiplying by a double power of ten could round twice; having no decimal point, the text does
// not depend on the locale.
double to_double(bool negative, const cpp_int& coefficient, long exponent) {
    std::string text = negative ? "-" : "";
    text += coefficient.str();
    text += "e" + std::to_string(exponent);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

std::optional<double> round_decimal_half_up(double value, int places) {
    if (!std::isfinite(value)) return std::nullopt;
    const std::string text = core::decimal_text_half_up(value, places);
    // A number like 1e30 already has 31 digits before the point, so it gives no value.
    if (significant_digits(text) > PRECISION) return std::nullopt;
    double rounded = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return rounded;
}

std::optional<double> decimal_quotient(double numerator, double denominator, bool floor_to_whole) {
    if (!std::isfinite(numerator) || !std::isfinite(denominator) || denominator == 0.0) {
        return std::nullopt;
    }
    const Decimal a = decimal_of(numerator);
    const Decimal b = decimal_of(denominator);
    const bool negative = a.negative != b.negative;
    if (a.coefficient == 0) return negative ? -0.0 : 0.0;

    // Scale the numerator so that the integer quotient has more than 28 digits,
    // then round that quotient to 28 digits with the exact remainder as sticky bit.
    const long shift =
        std::max(0L, PRECISION + 1 + digit_count(b.coefficient) - digit_count(a.coefficient));
    // For 1 / 3 the shift is 29: the quotient is 29 threes, one digit is dropped, and 28 threes
    // with exponent -28 remain.
    cpp_int quotient;
    cpp_int remainder;
    boost::multiprecision::divide_qr(a.coefficient * power_of_ten(shift), b.coefficient, quotient,
                                     remainder);
    long exponent = a.exponent - b.exponent - shift;
    const long drop = digit_count(quotient) - PRECISION;
    if (drop > 0) {
        const cpp_int divisor = power_of_ten(drop);
        cpp_int kept;
        cpp_int rest;
        boost::multiprecision::divide_qr(quotient, divisor, kept, rest);
        const cpp_int twice = rest * 2;
        // Exactly half goes to the even neighbour, but a division remainder means the true value
        // lies above half and must go up.
        if (twice > divisor || (twice == divisor && (remainder != 0 || (kept & 1) != 0))) {
            ++kept;
        }
        quotient = kept;
        exponent += drop;
    }
    // Flooring comes after the rounding to 28 digits. 0.3 / 0.1 is exactly 3 here, while the
    // double division falls just below and would floor to 2.
    if (floor_to_whole && exponent < 0) {
        cpp_int whole;
        cpp_int rest;
        boost::multiprecision::divide_qr(quotient, power_of_ten(-exponent), whole, rest);
        // Truncation is the floor for positive values; a negative one with a
        // remainder goes one further down.
        if (negative && rest != 0) ++whole;
        quotient = whole;
        exponent = 0;
    }
    return to_double(negative, quotient, exponent);
}

// The sum as a signed coefficient times 10^exponent; the exponent only goes down, to the
// smallest of the amounts added.
struct DecimalSum::Exact {
    cpp_int coefficient = 0;
    long exponent = 0;
};

// Defined here and not in the header because unique_ptr can destroy an Exact only where that type
// is complete.
DecimalSum::DecimalSum() = default;
DecimalSum::~DecimalSum() = default;
// Copies the number itself, so that adding to one sum leaves the other unchanged.
DecimalSum::DecimalSum(const DecimalSum& other)
    : exact_(other.exact_ ? std::make_unique<Exact>(*other.exact_) : nullptr) {}
DecimalSum& DecimalSum::operator=(const DecimalSum& other) {
    if (this != &other) exact_ = other.exact_ ? std::make_unique<Exact>(*other.exact_) : nullptr;
    return *this;
}

DecimalSum& DecimalSum::add(double amount) {
    if (!std::isfinite(amount) || amount == 0.0) return *this;
    if (!exact_) exact_ = std::make_unique<Exact>();
    const Decimal term = decimal_of(amount);
    cpp_int coefficient = term.coefficient;
    // Both numbers must share an exponent before they are added, and the finer one wins so that no
    // digit is lost: 12.5 is held as 125e-1, and adding 0.25 makes it 1250e-2 + 25e-2 = 1275e-2.
    if (term.exponent < exact_->exponent) {
        exact_->coefficient *= power_of_ten(exact_->exponent - term.exponent);
        exact_->exponent = term.exponent;
    } else if (term.exponent > exact_->exponent) {
        coefficient *= power_of_ten(term.exponent - exact_->exponent);
    }
    if (term.negative) {
        exact_->coefficient -= coefficient;
    } else {
        exact_->coefficient += coefficient;
    }
    return *this;
}

double DecimalSum::value() const {
    if (!exact_) return 0.0;
    const bool negative = exact_->coefficient < 0;
    // The stored coefficient carries its sign, while to_double wants sign and magnitude apart.
    return to_double(negative, negative ? cpp_int(-exact_->coefficient) : exact_->coefficient,
                     exact_->exponent);
}

double CentSum::value() const {
    // Up to 2^53 the cents are a double as they stand, and one division rounds to the
    // nearest; beyond, the decimal text does.
    constexpr std::int64_t EXACT_CENTS = std::int64_t{1} << 53;
    // Beyond 2^53 the conversion to double could round before the division rounds again.
    const double cents = cents_ > -EXACT_CENTS && cents_ < EXACT_CENTS
                             ? static_cast<double>(cents_) / 100.0
                             : std::strtod((std::to_string(cents_) + "e-2").c_str(), nullptr);
    return outside_ == 0.0 ? cents : cents + outside_;
}

// The first call only measures the length, the second writes. printf rounds the binary value, so
// 2.675 with 2 places gives "2.67"; use round_decimal_half_up first where the typed decimal
// counts.
std::string format_fixed(double value, int places) {
    const int size = std::snprintf(nullptr, 0, "%.*f", places, value);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", places, value);
    return text;
}

// "%g" keeps 6 significant digits, so 1234567 becomes "1.23457e+06".
std::string format_general(double value) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%g", value);
    return buffer.data();
}

}  // namespace zelmo::calculation
