#pragma once

// Restores, renames and point additions of one parameter sent at once: the requests, and the
// check that what they stored equals one order in which they could have run one after the
// other. Each request writes one parameter entry of the state before it while it holds the
// parameter, so the entries in id order are the states between the requests in the order
// they ran: every step from one to the next (and from the last to the state after) must be
// one of the requests, each request taken once.

#include <httplib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/records/models.h"

namespace zelmo::testing {

struct ParameterState {
    std::string name;
    std::vector<std::pair<double, double>> points;  // (quantity, price), sorted
    bool operator==(const ParameterState&) const = default;
};

// From a parameter's history row ("name", "points" with "x" and "y").
inline ParameterState parameter_state(const nlohmann::ordered_json& row) {
    ParameterState state{row.value("name", ""), {}};
    for (const auto& point : row.value("points", nlohmann::ordered_json::array()))
        state.points.emplace_back(point.value("x", 0.0), point.value("y", 0.0));
    std::sort(state.points.begin(), state.points.end());
    return state;
}

inline ParameterState parameter_state(const core::CalculationParameter& parameter) {
    ParameterState state{parameter.name, {}};
    for (const auto& point : parameter.points)
        state.points.emplace_back(point.x_value, point.y_value);
    std::sort(state.points.begin(), state.points.end());
    return state;
}

struct ParameterChange {
    enum Kind { restore, rename, add_point } kind;
    std::string name{};
    double x = 0, y = 0;

    std::string path(core::RecordId parameter, core::RecordId entry) const {
        if (kind == restore) return "/settings/history/" + std::to_string(entry) + "/restore";
        if (kind == rename) return "/settings/parameters/" + std::to_string(parameter);
        return "/settings/parameters/" + std::to_string(parameter) + "/points";
    }
    httplib::Params form() const {
        if (kind == rename) return {{"name", name}};
        if (kind == add_point)
            return {{"x_value", std::to_string(static_cast<int>(x))},
                    {"y_value", std::to_string(static_cast<int>(y))}};
        return {};
    }
    // The state this change leaves after `before`; `restored` is the entry's state.
    ParameterState after(const ParameterState& before, const ParameterState& restored) const {
        if (kind == restore) return restored;
        ParameterState next = before;
        if (kind == rename) next.name = name;
        if (kind == add_point) {
            next.points.emplace_back(x, y);
            std::sort(next.points.begin(), next.points.end());
        }
        return next;
    }
};

// One round: restores of the entry, renames and point additions (each to a quantity of its
// own, above the parameter's), mixed.
inline std::vector<ParameterChange> parameter_round(int round, int restores, int renames,
                                                    int additions) {
    std::vector<ParameterChange> changes;
    for (int i = 0; i < restores; ++i) changes.push_back({ParameterChange::restore});
    for (int i = 0; i < renames; ++i)
        changes.push_back(
            {ParameterChange::rename, "Name " + std::to_string(round) + "-" + std::to_string(i)});
    for (int i = 0; i < additions; ++i)
        changes.push_back({ParameterChange::add_point, {}, 1000.0 + round * 100 + i, 1.0 + i});
    // Interleaved, so that the kinds start side by side.
    std::vector<ParameterChange> mixed;
    for (std::size_t i = 0; i < changes.size(); ++i)
        mixed.push_back(changes[(i * 7) % changes.size()]);
    return mixed;
}

// Empty when the states (the entries' states in id order, then the state after) follow from
// one order of the changes; else what does not.
inline std::string serial_order_problem(const ParameterState& restored,
                                        const std::vector<ParameterState>& states,
                                        std::vector<ParameterChange> changes) {
    if (states.size() != changes.size() + 1)
        return std::to_string(states.size() - 1) + " entries for " +
               std::to_string(changes.size()) + " requests";
    for (std::size_t i = 0; i + 1 < states.size(); ++i) {
        const auto step = std::find_if(changes.begin(), changes.end(), [&](const auto& change) {
            return change.after(states[i], restored) == states[i + 1];
        });
        if (step == changes.end())
            return "step " + std::to_string(i) + " (to \"" + states[i + 1].name + "\" with " +
                   std::to_string(states[i + 1].points.size()) + " points) is no request";
        changes.erase(step);
    }
    return {};
}

}  // namespace zelmo::testing
