#include "app/calculation/pricing/decimal_math.h"

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace zelmo::calculation
