/*
 * Checks the numbers and texts behind the price curve chart without a server or database. The
 * first test covers the spacing and labels of the axis ticks. The second builds whole charts from
 * a few points and reads the resulting JSON: scaled positions, the path of the curve, tick labels
 * and the preview mark. Positions are compared as finished text or as numbers parsed from it, so a
 * change of plot margins or rounding shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/curve_chart.h"

namespace zelmo::calculation {
namespace {

TEST(CurveChart, TickStepsAndLabels) {
    // With 4 intervals wanted, the expected step is a quarter of the range rounded up to 1, 2 or 5
    // times a power of ten: 7 / 4 = 1.75 gives 2, and 0.9 / 4 = 0.225 gives 0.5. A range of 0
    // still has to give a usable step, here 1.
    const std::vector<std::pair<double, double>> steps = {
        {10, 5}, {100, 50}, {4, 1}, {0.9, 0.5}, {1000, 500}, {7, 2}, {0, 1}};
    for (const auto& [range, step] : steps)
        EXPECT_DOUBLE_EQ(nice_tick_step(range, 4), step) << range;
    // Thousands are grouped with an apostrophe and trailing zeros are dropped. A tiny negative
    // value must become a plain 0 without a minus sign, and the binary remainder of 0.1 + 0.2 must
    // not show.
    const std::vector<std::pair<double, std::string>> labels = {{0, "0"},
                                                                {2, "2"},
                                                                {0.125, "0.125"},
                                                                {12.5, "12.5"},
                                                                {1000, "1'000"},
                                                                {-2500, "-2'500"},
                                                                {1234567.25, "1'234'567.25"},
                                                                {-0.0001, "0"},
                                                                {0.30000000000000004, "0.3"}};
    for (const auto& [value, label] : labels) EXPECT_EQ(tick_label(value), label) << value;
}

double number(const nlohmann::ordered_json& text) { return std::stod(text.get<std::string>()); }

TEST(CurveChart, SamplesTheKernelsCurveAndMarksThePreview) {
    // Points (0, 0) and (10, 100): the axes run 0..10 and 0..100, the plot lies in
    // x 64..624 and y 16..284 of the 640 x 320 view box.
    auto chart = curve_chart({.points = {{2, 10, 100, ""}, {1, 0, 0, ""}},
                              .method = "linear",
                              .preview_x = 5,
                              .preview_price = 50});
    EXPECT_EQ(chart["view_box"], "0 0 640.0 320.0");
    EXPECT_TRUE(chart["has_curve"]);
    ASSERT_EQ(chart["points"].size(), 2u);
    EXPECT_EQ(chart["points"][0]["cx"], "64.0");  // sorted by quantity
    EXPECT_EQ(chart["points"][0]["cy"], "284.0");
    EXPECT_EQ(chart["points"][1]["cx"], "624.0");
    EXPECT_EQ(chart["points"][1]["cy"], "16.0");
    // The preview is scaled like the points: 64 + 5 / 10 * 560 = 344 across, and 284 - 50 / 100 *
    // 268 = 150 down, since y grows downwards.
    EXPECT_DOUBLE_EQ(number(chart["preview"]["x"]), 344.0);
    EXPECT_DOUBLE_EQ(number(chart["preview"]["y"]), 150.0);
    const std::string path = chart["curve_path"];
    EXPECT_TRUE(path.starts_with("M64.0 284.0 L"));
    EXPECT_TRUE(path.ends_with("L624.0 16.0"));
    EXPECT_EQ(chart["x_ticks"].front()["label"], "0");
    EXPECT_EQ(chart["x_ticks"].back()["label"], "10");
    EXPECT_EQ(chart["y_ticks"].back()["label"], "100");

    // A step curve follows the kernel's method: flat up to the next point.
    auto steps = curve_chart({.points = {{1, 0, 10, ""}, {2, 10, 100, ""}},
                              .method = "step_previous",
                              .preview_x = 5,
                              .preview_price = 10});
    // At x 340.5 the quantity is 276.5 / 560 * 10 = 4.9375, and the price is still 10: 284 - 10 /
    // 100 * 268 = 257.2. A linear curve would already be near y 138 there.
    const std::string step_path = steps["curve_path"];
    EXPECT_NE(step_path.find("L340.5 257.2"), std::string::npos) << step_path;

    // Without points there is no curve, but the x axis still reaches the preview quantity of 1000.
    auto empty = curve_chart({.points = {}, .preview_x = 1000, .preview_price = 0});
    EXPECT_FALSE(empty["has_curve"]);
    EXPECT_EQ(empty["x_ticks"].back()["label"], "1'000");
}

}  // namespace
}  // namespace zelmo::calculation
