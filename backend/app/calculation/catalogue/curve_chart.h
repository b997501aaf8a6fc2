#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/pricing/curves.h"

namespace zelmo::calculation {

// The curve editor's chart as drawing values for the page's inline SVG: the curve
// sampled from the pricing kernel over the points' range (and the preview quantity),
// the points, a few labelled ticks per axis and the preview marked. Coordinates are in
// the chart's viewBox (CURVE_CHART_WIDTH x CURVE_CHART_HEIGHT), so the page scales it.
inline constexpr double CURVE_CHART_WIDTH = 640.0;
inline constexpr double CURVE_CHART_HEIGHT = 320.0;
inline constexpr int CURVE_CHART_SAMPLES = 160;

struct CurveChartInput {
    std::vector<PointMap> points;  // any order
    std::string_view method = "linear";
    double preview_x = 0.0;
    double preview_price = 0.0;
};

// Keys: view_box, has_curve, curve_path (an SVG path), points [{cx, cy, title}],
// x_ticks / y_ticks [{x|y, label}], axis corners, preview {x, y, label}.
nlohmann::ordered_json curve_chart(const CurveChartInput& input);

// 1, 2 or 5 times a power of ten, near range / count.
double nice_tick_step(double range, int count);
// The tick label: at most three decimals, trailing zeros dropped, "'" between thousands.
std::string tick_label(double value);

}  // namespace zelmo::calculation
