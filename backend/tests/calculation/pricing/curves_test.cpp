/*
 * Checks how a value is read from a curve of points for a given x and method, together with the
 * sorting of points and the look-up of labels and keys. Points may be passed unsorted, and an x
 * outside the curve takes the value of the nearest end point.
 */
#include "app/calculation/pricing/curves.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zelmo::calculation {
namespace {

std::vector<PointMap> three_points() {
    return {{1, 20, 150, ""}, {2, 10, 100, ""}, {3, 40, 200, ""}};  // loaded out of order
}

struct CurveCase {
    const char* method;
    double x;
    double expected;
};

TEST(CurveValue, ReadsEachMethodAtAndBetweenPoints) {
    // Linear at 15 lies halfway between (10, 100) and (20, 150), hence 125. On the inner point x =
    // 20, step_previous still reads the left point's 100, while step_next reads 150. At 15 nearest
    // has a tie and takes the left point. An unknown or empty method reads as linear.
    const CurveCase cases[] = {
        {"linear", 15, 125},
        {"linear", 5, 100},
        {"linear", 0, 100},
        {"linear", 50, 200},
        {"linear", 20, 150},
        {"linear", 30, 175},
        {"step_previous", 15, 100},
        {"step_previous", 20, 100},
        {"step_previous", 25, 150},
        {"step_previous", 40, 200},
        {"step_previous", 10, 100},
        {"step_next", 15, 150},
        {"step_next", 10, 100},
        {"step_next", 20, 150},
        {"nearest", 15, 100},
        {"nearest", 16, 150},
        {"nearest", 20, 150},
        {"spline", 15, 125},
        {"", 15, 125},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(calculate_curve_value(three_points(), c.x, c.method), c.expected)
            << c.method << " at " << c.x;
    }
}

TEST(CurveValue, CurvedMethodsBetweenTwoPoints) {
    const std::vector<PointMap> points{{1, 10, 100, ""}, {2, 20, 150, ""}};
    // Logarithmic gives 100 + 50 * ln(1.5) / ln(2), exponential gives 100 * 1.5^0.5, and power
    // gives 100 * 1.5^(ln(1.5) / ln(2)).
    EXPECT_NEAR(calculate_curve_value(points, 15, "logarithmic"), 129.2481250360578, 1e-12);
    EXPECT_NEAR(calculate_curve_value(points, 15, "exponential"), 122.4744871391589, 1e-12);
    EXPECT_NEAR(calculate_curve_value(points, 15, "power"), 126.7671665486915, 1e-12);
}

TEST(CurveValue, CurvedMethodsFallBackToLinearPerPair) {
    // The first pair holds x = 0 and y = 0; the second pair is fit for every method.
    const std::vector<PointMap> points{{1, 0, 0, ""}, {2, 10, 100, ""}, {3, 20, 150, ""}};
    // A logarithm of 0 does not exist, so the first pair is read linearly: halfway from 0 to 100
    // is 50.
    for (const char* method : {"logarithmic", "exponential", "power"}) {
        EXPECT_DOUBLE_EQ(calculate_curve_value(points, 5, method), 50) << method;
    }
    EXPECT_NEAR(calculate_curve_value(points, 15, "logarithmic"), 129.2481250360578, 1e-12);
    EXPECT_NEAR(calculate_curve_value(points, 15, "exponential"), 122.4744871391589, 1e-12);
    EXPECT_NEAR(calculate_curve_value(points, 15, "power"), 126.7671665486915, 1e-12);
}

TEST(CurveValue, DegenerateCurves) {
    // An empty curve reads as 0, and a single point gives its value for any x and method tried
    // here.
    EXPECT_EQ(calculate_curve_value({}, 5), 0.0);
    for (const auto& entry : CURVE_METHODS) {
        for (double x : {-5.0, 0.0, 10.0, 1000.0}) {
            EXPECT_EQ(calculate_curve_value({{1, 10, 100, ""}}, x, entry.key), 100.0);
        }
    }
    // Equal x inside the curve: the linear rule takes the right point of a zero-width pair.
    const std::vector<PointMap> equal_x{
        {1, 0, 0, ""}, {2, 10, 100, ""}, {3, 10, 300, ""}, {4, 20, 400, ""}};
    EXPECT_EQ(calculate_curve_value(equal_x, 10, "linear"), 100.0);
    EXPECT_EQ(calculate_curve_value(equal_x, 15, "linear"), 350.0);
    // NaN has no place between the points; the reading gives the last point's value.
    EXPECT_EQ(calculate_curve_value(three_points(), std::nan("")), 200.0);
}

TEST(CurveValue, SortIsStableForEqualX) {
    std::vector<PointMap> points{
        {1, 5, 1, "a"}, {2, 1, 2, "b"}, {3, 5, 3, "c"}, {4, 5, 4, "d"}, {5, std::nan(""), 9, "n"},
        {6, 1, 5, "e"}};
    // NaN must sort last by an explicit rule, since a plain less-than on it breaks the ordering
    // that standard sorts require. Equal x keep their input order: b, e at 1, then a, c, d at 5.
    sort_points(points);
    std::string order;
    for (const auto& point : points) order += point.note;
    EXPECT_EQ(order, "beacdn");
}

TEST(CurveLabels, KnownAndUnknownKeys) {
    EXPECT_EQ(curve_method_label("step_next"), "Staffelpreis bis Punkt");
    // The label of an unknown method matches how calculate_curve_value treats it, as linear. The
    // key checks are case-sensitive.
    EXPECT_EQ(curve_method_label("spline"), "Linear");
    EXPECT_EQ(calculation_mode_label("unit_price"), "Kurve ist Preis pro Einheit");
    EXPECT_EQ(calculation_mode_label("other"), "Kurve ist Gesamtpreis");
    EXPECT_TRUE(is_curve_method_key("power"));
    EXPECT_FALSE(is_calculation_mode_key("Unit_price"));
}

}  // namespace
}  // namespace zelmo::calculation
