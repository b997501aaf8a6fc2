#include "app/calculation/pricing/decimal_math.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelmo::calculation {
namespace {

struct RoundCase {
    double value;
    int places;
    double expected;
};

TEST(DecimalMath, RoundsHalfUpOnTheShortestText) {
    const RoundCase cases[] = {
        {2.675, 2, 2.68},  // the double lies below the tie; its text does not
        {0.125, 2, 0.13},     {2.5, 0, 3.0}, {-2.5, 0, -3.0},  {1.9833333333333334, 2, 1.98},
        {3.14159, 4, 3.1416}, {7.0, 2, 7.0}, {0.005, 2, 0.01}, {1e16, 2, 1e16},
        {0.0, 2, 0.0},
    };
    for (const auto& c : cases) {
        const auto rounded = round_decimal_half_up(c.value, c.places);
        ASSERT_TRUE(rounded.has_value()) << c.value;
        EXPECT_EQ(*rounded, c.expected) << c.value << " at " << c.places;
    }
}

TEST(DecimalMath, RefusesWhatCannotBeRounded) {
    EXPECT_FALSE(round_decimal_half_up(1e26, 2).has_value());  // 29 digits at two places
    EXPECT_TRUE(round_decimal_half_up(1e25, 2).has_value());
    EXPECT_FALSE(round_decimal_half_up(std::numeric_limits<double>::infinity(), 2).has_value());
    EXPECT_FALSE(round_decimal_half_up(std::nan(""), 2).has_value());
}

TEST(DecimalMath, DividesInDecimal) {
    EXPECT_EQ(decimal_quotient(0.3, 0.1, false), 3.0);
    EXPECT_EQ(decimal_quotient(0.7, 0.1, true), 7.0);  // 6 with doubles
    EXPECT_EQ(decimal_quotient(2.5, 1.0, true), 2.0);
    EXPECT_EQ(decimal_quotient(0.9, 1.0, true), 0.0);
    EXPECT_EQ(decimal_quotient(1.2, 0.5, false), 2.4);
    EXPECT_EQ(decimal_quotient(1.0, 3.0, false), 1.0 / 3.0);
    // 28 significant digits: the quotient rounds up to a whole number before the floor.
    EXPECT_EQ(decimal_quotient(0.99999999999999999999999999999, 1.0, true), 1.0);
    EXPECT_FALSE(decimal_quotient(1.0, 0.0, false).has_value());
    // Above 2^53 the shortest digits count (7.499186426919806e16), not the exact integer.
    EXPECT_EQ(decimal_quotient(74991864269198064.0, 1.830718994140625, false), 40963066701780024.0);
}

TEST(DecimalMath, WritesFixedAndGeneralForms) {
    EXPECT_EQ(format_fixed(3.5, 2), "3.50");
    EXPECT_EQ(format_fixed(3.0, 0), "3");
    EXPECT_EQ(format_general(1000.0), "1000");
    EXPECT_EQ(format_general(250.0), "250");
}

// The exact sum of amounts given in whole units of 10^-places, as a decimal text.
std::string exact_text(const std::vector<std::int64_t>& units, int places) {
    __int128 sum = 0;
    for (const auto unit : units) sum += unit;
    const bool negative = sum < 0;
    if (negative) sum = -sum;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
        sum /= 10;
    } while (sum > 0);
    while (static_cast<int>(digits.size()) <= places) digits.insert(digits.begin(), '0');
    digits.insert(digits.end() - places, '.');
    return (negative ? "-" : "") + digits;
}

double amount_of(std::int64_t units, int places) {
    return std::strtod((std::to_string(units) + "e-" + std::to_string(places)).c_str(), nullptr);
}

// Sums are the double nearest the exact decimal sum of the amounts as written, over the
// whole accepted range (each amount and the sum up to 1e12), whatever the number of rows.
TEST(DecimalMath, SumsAmountsExactlyAsWritten) {
    EXPECT_EQ(decimal_sum(std::vector<double>(200, 4960540089.44)), 992108017888.0);
    EXPECT_EQ(decimal_sum(std::vector<double>(500, 1974809181.69)), 987404590845.0);
    EXPECT_EQ(decimal_sum(std::vector<double>{0.1, 0.2}), 0.3);
    EXPECT_EQ(decimal_sum(std::vector<double>{1e12, -0.01}), 999999999999.99);
    EXPECT_EQ(decimal_sum(std::vector<double>{}), 0.0);
    EXPECT_EQ(decimal_sum(
                  std::vector<double>{2.5, std::numeric_limits<double>::infinity(), std::nan("")}),
              2.5);

    std::mt19937_64 random(20270331);
    for (int set = 0; set < 300; ++set) {
        const int places = 2 + set % 3;  // cents, and line totals of unit prices
        const int rows = 1 + static_cast<int>(random() % 1000);
        std::int64_t scale = 1;
        for (int i = 0; i < places; ++i) scale *= 10;
        // Each row at most 1e12 and the sum too; signs mixed in every fourth set.
        const std::int64_t limit = 1'000'000'000'000 / rows * scale;
        std::vector<std::int64_t> units;
        std::vector<double> amounts;
        DecimalSum running;
        for (int row = 0; row < rows; ++row) {
            std::int64_t unit =
                static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(limit));
            if (set % 4 == 3 && random() % 2 == 0) unit = -unit;
            units.push_back(unit);
            amounts.push_back(amount_of(unit, places));
            running.add(amounts.back());
        }
        const std::string exact = exact_text(units, places);
        SCOPED_TRACE(std::to_string(rows) + " rows, exact " + exact);
        EXPECT_EQ(decimal_sum(amounts), std::strtod(exact.c_str(), nullptr));
        if (places == 2) {
            CentSum cents;
            for (const double amount : amounts) cents.add(amount);
            EXPECT_EQ(cents.value(), std::strtod(exact.c_str(), nullptr)) << "in cents";
        }
        EXPECT_EQ(running.value(), std::strtod(exact.c_str(), nullptr));
        DecimalSum copy = running;
        copy.add(1);
        EXPECT_EQ(running.value(), std::strtod(exact.c_str(), nullptr)) << "a copy is its own";
    }
}

// Amounts rounded to the cent add up in whole cents, also where the sum leaves what a
// double holds to the cent; what no form accepts is added as it stands.
TEST(DecimalMath, SumsCentsExactly) {
    auto sum_of = [](std::initializer_list<double> amounts) {
        CentSum sum;
        for (const double amount : amounts) sum.add(amount);
        return sum.value();
    };
    CentSum many;
    for (int i = 0; i < 200; ++i) many.add(4960540089.44);
    EXPECT_EQ(many.value(), 992108017888.0);
    EXPECT_EQ(sum_of({}), 0.0);
    EXPECT_EQ(sum_of({0.1, 0.2}), 0.3);
    EXPECT_EQ(sum_of({108.1, -58.1}), 50.0);
    EXPECT_EQ(sum_of({1e12, -0.01}), 999999999999.99);
    EXPECT_EQ(sum_of({2.5, std::numeric_limits<double>::infinity(), std::nan("")}), 2.5);
    EXPECT_EQ(sum_of({2.5, 1e20}), 1e20 + 2.5);
    // 1000 amounts of 9'999'999'999'999.99: 9'999'999'999'999'990.00 is beyond 2^53 cents.
    CentSum large;
    std::vector<std::int64_t> units;
    for (int i = 0; i < 1000; ++i) {
        large.add(9999999999999.99);
        units.push_back(999999999999999);
    }
    EXPECT_EQ(large.value(), std::strtod(exact_text(units, 2).c_str(), nullptr));
}

}  // namespace
}  // namespace zelmo::calculation
