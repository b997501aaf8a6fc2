#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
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

// A sum of amounts as the decimals their shortest texts write (4960540089.44 counts as
// 4960540089.44), added exactly: a double sum of many rows loses its last cent near the
// limit of the accepted amounts. value() is the double nearest the exact sum, which the
// money rule then rounds as it rounds every other amount. A non-finite amount counts 0.
class DecimalSum {
  public:
    DecimalSum();
    ~DecimalSum();
    DecimalSum(const DecimalSum& other);
    DecimalSum& operator=(const DecimalSum& other);

    DecimalSum& add(double amount);
    double value() const;

  private:
    struct Exact;
    std::unique_ptr<Exact> exact_;  // made by the first amount added
};

// The exact decimal sum of the amounts (DecimalSum).
template <class Amounts>
double decimal_sum(const Amounts& amounts) {
    DecimalSum sum;
    for (const double amount : amounts) sum.add(amount);
    return sum.value();
}

// Amounts already rounded to the cent (payments, the parts of a payable amount, open
// amounts), added in whole cents: exact like DecimalSum, as cheap as a double sum (a list
// of invoices works out every invoice's payments). value() is the double nearest the sum.
// A non-finite amount counts 0; one of 1e13 or more (beyond any amount a form accepts,
// where a double no longer holds every cent) is added as a double.
class CentSum {
  public:
    CentSum& add(double amount) {
        if (!std::isfinite(amount)) return *this;
        std::int64_t sum = 0;
        if (std::fabs(amount) < MAX_CENT_AMOUNT &&
            !__builtin_add_overflow(cents_, std::llround(amount * 100.0), &sum)) {
            cents_ = sum;
        } else {
            outside_ += amount;
        }
        return *this;
    }
    double value() const;

  private:
    static constexpr double MAX_CENT_AMOUNT = 1e13;
    std::int64_t cents_ = 0;
    double outside_ = 0.0;
};

// printf "%.Nf": fixed notation, "." as decimal point, no grouping.
std::string format_fixed(double value, int places);

// printf "%g": the short general form (1000 gives 1000, 0.5 gives 0.5).
std::string format_general(double value);

}  // namespace zelmo::calculation
