/*
 * Builds parameter records for the pricing tests, with fixed texts and a curve made from x and y
 * pairs.
 */
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "app/core/records/catalogue.h"

namespace zelmo::calculation::testing {

inline core::CalculationParameter make_parameter(
    core::RecordId id, std::initializer_list<std::pair<double, double>> points,
    std::string mode = "total_price", std::string method = "linear") {
    core::CalculationParameter parameter;
    parameter.id = id;
    parameter.name = "Papier";
    parameter.category = "Material";
    parameter.unit_label = "Bogen";
    parameter.color = "#123456";
    parameter.calculation_mode = std::move(mode);
    parameter.curve_method = std::move(method);
    core::RecordId point_id = 1;
    // Points keep the order given and are not sorted, so a test can pass a curve in disorder.
    // Other fields, such as parameter_type, stay at the record's defaults.
    for (const auto& [x, y] : points) {
        core::CurvePoint point;
        point.id = point_id++;
        point.parameter_id = id;
        point.x_value = x;
        point.y_value = y;
        parameter.points.push_back(point);
    }
    return parameter;
}

}  // namespace zelmo::calculation::testing
