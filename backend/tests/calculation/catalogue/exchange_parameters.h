#pragma once

// A parameter as the catalogue exchange tests store it: a direct formula and one colour.

#include <string>
#include <utility>
#include <vector>

#include "app/calculation/pricing/formula_config.h"
#include "app/core/records/models.h"

namespace zelmo::calculation::testing {

inline core::CalculationParameter parameter(const std::string& name, const std::string& category,
                                            const std::string& type,
                                            std::vector<core::CurvePoint> points = {}) {
    core::CalculationParameter p;
    p.name = name;
    p.category = category;
    p.parameter_type = type;
    p.color = "#285f8f";
    p.formula_config = clean_formula_config("direct");
    p.points = std::move(points);
    return p;
}

}  // namespace zelmo::calculation::testing
