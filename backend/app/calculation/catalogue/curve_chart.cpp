/*
 * Turns curve points and a preview into ready-made SVG drawing values. curve_chart sorts the
 * points, samples the curve, widens the value range to what the samples reach and only then fixes
 * the axes, since the coordinates depend on them. axis_for rounds a range out to whole ticks with
 * the step from nice_tick_step; coordinate formats positions and tick_label formats the text
 * people read. Nothing is kept between calls.
 */
#include "app/calculation/catalogue/curve_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace zelmo::calculation {

using json = nlohmann::ordered_json;

namespace {

// Margins around the plot in viewBox units: in the 640 x 320 box they leave 560 x 268 for the
// curve.
constexpr double LEFT = 64.0;
constexpr double RIGHT = 16.0;
constexpr double TOP = 16.0;
constexpr double BOTTOM = 36.0;

std::string coordinate(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

struct Axis {
    double low = 0.0;
    double high = 1.0;
    double step = 0.2;
};

// Starts at zero (or below, for negative values) and ends on a tick above the highest value.
Axis axis_for(double low, double high) {
    low = std::min(low, 0.0);
    // Equal bounds would make the axis zero long, and sx and sy divide by that length.
    if (!(high > low)) high = low + 1.0;
    Axis axis;
    axis.step = nice_tick_step(high - low, 4);
    // Both ends snap outwards to multiples of the step: 0 to 1200 has step 500 and becomes 0 to
    // 1500, while a high of 1000 ends on 1000 itself.
    axis.low = std::floor(low / axis.step) * axis.step;
    axis.high = std::ceil(high / axis.step) * axis.step;
    if (axis.high <= axis.low) axis.high = axis.low + axis.step;
    return axis;
}

}  // namespace

// Rounds range / count up to 1, 2, 5 or 10 times its power of ten: 1000 / 4 = 250 is 2.5 times
// 100, so the step is 500. A zero, negative, infinite or NaN range gives 1, as it has no usable
// logarithm.
double nice_tick_step(double range, int count) {
    if (!(range > 0) || !std::isfinite(range)) return 1.0;
    const double rough = range / std::max(count, 1);
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    const double fraction = rough / magnitude;
    const double nice = fraction <= 1.0   ? 1.0
                        : fraction <= 2.0 ? 2.0
                        : fraction <= 5.0 ? 5.0
                                          : 10.0;
    return nice * magnitude;
}

std::string tick_label(double value) {
    // Without this, -0.0002 would be labelled "-0".
    if (std::fabs(value) < 5e-4) value = 0.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string number = text;
    // The decimal point stops the search, so 1000.000 loses only its decimals and keeps the zeros
    // of the thousand.
    number.erase(number.find_last_not_of('0') + 1);
    if (number.back() == '.') number.pop_back();
    const bool negative = number.front() == '-';
    if (negative) number.erase(0, 1);
    const std::size_t point = number.find('.');
    std::string whole = number.substr(0, point);
    const std::string rest = point == std::string::npos ? "" : number.substr(point);
    // Going from the right keeps the remaining positions valid: 1234567 gets its marks at 4, then
    // at 1, and reads 1'234'567.
    for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(i, "'");
    return (negative ? "-" : "") + whole + rest;
}

json curve_chart(const CurveChartInput& input) {
    std::vector<PointMap> points = input.points;
    sort_points(points);
    double x_low = 0.0, x_high = input.preview_x, y_low = 0.0, y_high = input.preview_price;
    for (const auto& point : points) {
        x_low = std::min(x_low, point.x);
        x_high = std::max(x_high, point.x);
        y_low = std::min(y_low, point.y);
        y_high = std::max(y_high, point.y);
    }
    // The sampled curve may leave the points' range (exponential, power): include it.
    std::vector<std::pair<double, double>> samples;
    if (!points.empty()) {
        // The x bounds no longer change after this, so the probe equals the final x axis and the
        // samples span its whole width. Only the y range can still grow.
        const Axis x_probe = axis_for(x_low, x_high);
        for (int i = 0; i <= CURVE_CHART_SAMPLES; ++i) {
            const double x = x_probe.low + (x_probe.high - x_probe.low) * i / CURVE_CHART_SAMPLES;
            const double y = curve_value_on_sorted(points, x, input.method);
            if (!std::isfinite(y)) continue;
            samples.emplace_back(x, y);
            y_low = std::min(y_low, y);
            y_high = std::max(y_high, y);
        }
    }
    const Axis x_axis = axis_for(x_low, x_high);
    const Axis y_axis = axis_for(y_low, y_high);
    const double plot_width = CURVE_CHART_WIDTH - LEFT - RIGHT;
    const double plot_height = CURVE_CHART_HEIGHT - TOP - BOTTOM;
    auto sx = [&](double x) {
        return LEFT + (x - x_axis.low) / (x_axis.high - x_axis.low) * plot_width;
    };
    // SVG counts y downwards, so the value is subtracted: the lowest tick lands on 284, the
    // highest on 16.
    auto sy = [&](double y) {
        return TOP + plot_height - (y - y_axis.low) / (y_axis.high - y_axis.low) * plot_height;
    };

    std::string path;
    for (const auto& [x, y] : samples)
        path += (path.empty() ? "M" : " L") + coordinate(sx(x)) + " " + coordinate(sy(y));

    json point_rows = json::array();
    for (const auto& point : points)
        point_rows.push_back({{"cx", coordinate(sx(point.x))},
                              {"cy", coordinate(sy(point.y))},
                              {"title", tick_label(point.x) + " → " + tick_label(point.y)}});
    json x_ticks = json::array();
    // The extra half step keeps the last tick when repeated addition ends slightly above
    // x_axis.high.
    for (double x = x_axis.low; x <= x_axis.high + x_axis.step / 2; x += x_axis.step)
        x_ticks.push_back({{"x", coordinate(sx(x))}, {"label", tick_label(x)}});
    json y_ticks = json::array();
    for (double y = y_axis.low; y <= y_axis.high + y_axis.step / 2; y += y_axis.step)
        y_ticks.push_back({{"y", coordinate(sy(y))}, {"label", tick_label(y)}});

    return {
        {"view_box", "0 0 " + coordinate(CURVE_CHART_WIDTH) + " " + coordinate(CURVE_CHART_HEIGHT)},
        {"has_curve", !path.empty()},
        {"curve_path", path},
        {"points", std::move(point_rows)},
        {"x_ticks", std::move(x_ticks)},
        {"y_ticks", std::move(y_ticks)},
        {"left", coordinate(LEFT)},
        {"right", coordinate(CURVE_CHART_WIDTH - RIGHT)},
        {"top", coordinate(TOP)},
        {"bottom", coordinate(TOP + plot_height)},
        {"tick_label_y", coordinate(TOP + plot_height + 18)},
        {"tick_label_x", coordinate(LEFT - 6)},
        {"preview",
         {{"x", coordinate(sx(input.preview_x))},
          {"y", coordinate(sy(input.preview_price))},
          {"label", tick_label(input.preview_x) + " → " + tick_label(input.preview_price)}}}};
}

}  // namespace zelmo::calculation
