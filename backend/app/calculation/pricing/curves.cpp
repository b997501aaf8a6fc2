/*
 * Works out a curve's value at a given x from its points, and looks up the keys and labels of the
 * method and mode tables. calculate_curve_value sorts its own copy and hands it to
 * curve_value_on_sorted, which settles the ends itself and passes the first enclosing pair to
 * value_between. Whoever calls curve_value_on_sorted directly must run sort_points before, since
 * the end checks and the pair search rely on ascending x. An unknown method is computed as linear,
 * not refused.
 */
#include "app/calculation/pricing/curves.h"

#include <algorithm>
#include <cmath>

namespace zelmo::calculation {

namespace {

template <std::size_t N>
const ChoiceEntry* find_entry(const std::array<ChoiceEntry, N>& table, std::string_view key) {
    for (const auto& entry : table) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

// Between (10, 100) and (20, 60), x = 15 gives 100 + 5 / 10 * -40 = 80. Points with equal x would
// divide by zero, so the right one's y stands.
double linear_between(const PointMap& left, const PointMap& right, double x) {
    const double d = right.x - left.x;
    if (d == 0.0) return right.y;
    return left.y + (x - left.x) / d * (right.y - left.y);
}

enum class Method { linear, step_previous, step_next, nearest, exponential, logarithmic, power };

// A new key in CURVE_METHODS needs a line here too, else is_curve_method_key accepts it while the
// value is still computed as linear.
Method method_of(std::string_view text) {
    if (text == "step_previous") return Method::step_previous;
    if (text == "step_next") return Method::step_next;
    if (text == "nearest") return Method::nearest;
    if (text == "exponential") return Method::exponential;
    if (text == "logarithmic") return Method::logarithmic;
    if (text == "power") return Method::power;
    return Method::linear;
}

double value_between(const PointMap& left, const PointMap& right, double x, Method method) {
    switch (method) {
        case Method::step_previous:
            return left.y;
        case Method::step_next:
            return right.y;
        case Method::nearest:
            // A tie goes to the left point: x = 15 between 10 and 20 takes the y of 10.
            return std::abs(x - left.x) <= std::abs(right.x - x) ? left.y : right.y;
        case Method::logarithmic:
            if (left.x > 0 && right.x > 0 && x > 0) {
                const double ln_left = std::log(left.x);
                const double ln_right = std::log(right.x);
                // Two different but very close x can share one rounded logarithm, which would make
                // the division below one by zero.
                if (ln_left == ln_right) return right.y;
                const double r = (std::log(x) - ln_left) / (ln_right - ln_left);
                return left.y + r * (right.y - left.y);
            }
            break;
        // Interpolates the logarithm of y, so only y must be positive: between (10, 100) and (30,
        // 400), x = 20 gives 200.
        case Method::exponential:
            if (left.y > 0 && right.y > 0) {
                const PointMap log_left{0, left.x, std::log(left.y), {}};
                const PointMap log_right{0, right.x, std::log(right.y), {}};
                return std::exp(linear_between(log_left, log_right, x));
            }
            break;
        // A straight line in the logarithms of both axes: between (1, 8) and (4, 2), x = 2 lies
        // halfway and gives 4.
        case Method::power:
            if (left.x > 0 && right.x > 0 && x > 0 && left.y > 0 && right.y > 0) {
                const double ln_left = std::log(left.x);
                const double ln_right = std::log(right.x);
                if (ln_left == ln_right) return right.y;
                const double r = (std::log(x) - ln_left) / (ln_right - ln_left);
                const double ln_y = std::log(left.y) + r * (std::log(right.y) - std::log(left.y));
                return std::exp(ln_y);
            }
            break;
        case Method::linear:
            break;
    }
    // Also reached by the three logarithm-based methods when a value they need is not positive;
    // that pair alone is then linear.
    return linear_between(left, right, x);
}

}  // namespace

bool is_curve_method_key(std::string_view text) {
    return find_entry(CURVE_METHODS, text) != nullptr;
}

bool is_calculation_mode_key(std::string_view text) {
    return find_entry(CALCULATION_MODES, text) != nullptr;
}

std::string curve_method_label(std::string_view method) {
    const ChoiceEntry* entry = find_entry(CURVE_METHODS, method);
    return std::string(entry ? entry->label : CURVE_METHODS[0].label);
}

std::string calculation_mode_label(std::string_view mode) {
    const ChoiceEntry* entry = find_entry(CALCULATION_MODES, mode);
    return std::string(entry ? entry->label : CALCULATION_MODES[0].label);
}

void sort_points(std::vector<PointMap>& points) {
    // NaN sorts last so that the order stays a strict weak ordering.
    std::stable_sort(points.begin(), points.end(), [](const PointMap& a, const PointMap& b) {
        return !std::isnan(a.x) && (std::isnan(b.x) || a.x < b.x);
    });
}

double calculate_curve_value(std::vector<PointMap> points, double x, std::string_view method) {
    sort_points(points);
    return curve_value_on_sorted(points, x, method);
}

double curve_value_on_sorted(std::span<const PointMap> points, double x, std::string_view method) {
    if (points.empty()) return 0.0;
    if (points.size() == 1) return points.front().y;
    // Flat outside the points, whatever the method.
    if (x <= points.front().x) return points.front().y;
    // If several points share the last x, the last loaded one counts here; at the first x it is
    // the first loaded.
    if (x >= points.back().x) return points.back().y;
    const Method kind = method_of(method);
    // The first enclosing pair wins: an interior point's own x falls into the
    // pair that ends at it.
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const PointMap& left = points[i];
        const PointMap& right = points[i + 1];
        if (left.x <= x && x <= right.x) return value_between(left, right, x, kind);
    }
    // Reached when no pair encloses x, as with a NaN x, for which every comparison above is false.
    return points.back().y;
}

}  // namespace zelmo::calculation
