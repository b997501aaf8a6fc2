// Prices 10,000 parameter rows of 50 curve points each, once per curve method.
#include <benchmark/benchmark.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/pricing.h"

namespace {

using zelmo::calculation::CURVE_METHODS;
using zelmo::calculation::ParameterQuantities;
using zelmo::core::CalculationParameter;

constexpr int ROWS = 10000;
constexpr int POINTS = 50;

// Builds rows that differ in id and price level but share method, mode and unit. The ids run from
// 1 to ROWS and are the keys price_rows uses for its quantities.
std::vector<CalculationParameter> catalogue(const char* method, const char* mode) {
    std::vector<CalculationParameter> parameters(ROWS);
    for (int i = 0; i < ROWS; ++i) {
        auto& parameter = parameters[static_cast<std::size_t>(i)];
        parameter.id = i + 1;
        parameter.curve_method = method;
        parameter.calculation_mode = mode;
        parameter.calculation_unit = 0.5;
        parameter.color = "#176b4d";
        // Loaded in reverse so that every row pays for the sort as in production.
        for (int p = POINTS; p >= 1; --p) {
            zelmo::core::CurvePoint point;
            point.id = p;
            point.x_value = p * 10.0;
            // x runs from 10 to 500 and y climbs 7.5 per point. The row adds 0 to 12: point 1 has
            // y 107.5 in row 0 and 108.5 in row 14.
            point.y_value = 100.0 + p * 7.5 + (i % 13);
            parameter.points.push_back(point);
        }
    }
    return parameters;
}

void price_rows(benchmark::State& state, const char* method, const char* mode) {
    const auto parameters = catalogue(method, mode);
    ParameterQuantities quantities;
    // Quantities run from 3.0 to about 505.4, so some rows fall below the first point at 10 and
    // some above the last at 500.
    for (int i = 0; i < ROWS; ++i) quantities[i + 1] = 3.0 + (i % 497) * 1.013;
    for (auto _ : state) {
        auto rows = zelmo::calculation::quote_items(parameters, quantities);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void register_all() {
    for (const auto& entry : CURVE_METHODS) {
        for (const char* mode : {"total_price", "unit_price"}) {
            const std::string name = "quote_items/" + std::string(entry.key) + "/" + mode;
            // The lambda runs after register_all has returned. It therefore owns a copy of the
            // method name, while mode points to a string literal that lasts as long as the
            // program.
            benchmark::RegisterBenchmark(name.c_str(), [method = std::string(entry.key),
                                                        mode](benchmark::State& state) {
                price_rows(state, method.c_str(), mode);
            })->Unit(benchmark::kMillisecond);
        }
    }
}

// Initialising this constant runs register_all before main starts, and the comma expression
// supplies the value 0.
const int registered = (register_all(), 0);

}  // namespace
