/*
 * Checks the pricing of a single parameter, from its quantity to its quote row. A quantity is
 * rounded to the parameter's decimal places, the curve is read at that quantity, and the
 * calculation mode decides whether the curve value is the line total or a price per calculation
 * unit. The first tests take these steps one at a time; the QuoteItems tests then run them
 * together and also fix the keys, labels and fallbacks of the finished row.
 */
#include "app/calculation/pricing/pricing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calculation/pricing/test_records.h"

namespace zelmo::calculation {
namespace {

using testing::make_parameter;

TEST(ParameterQuantities, DecimalPlacesStepAndRounding) {
    auto parameter = make_parameter(1, {});
    struct Case {
        int stored;
        int places;
        const char* step;
        double raw;
        double rounded;
        const char* text;
    };
    // Stored places outside the usable range are pulled in, 7 to 4 and -1 to 0. Halves round up by
    // the decimal digits as written: 2.675 is slightly less in binary and would give 2.67, but
    // 2.68 is expected, and 2.5 gives 3 instead of the even neighbour 2.
    const Case cases[] = {
        {2, 2, "0.01", 2.675, 2.68, "2.68"}, {2, 2, "0.01", 3.5, 3.5, "3.50"},
        {0, 0, "1", 2.5, 3.0, "3"},          {7, 4, "0.0001", 1.23456, 1.2346, "1.2346"},
        {-1, 0, "1", 0.4, 0.0, "0"},         {3, 3, "0.001", 0.0005, 0.001, "0.001"},
    };
    for (const auto& c : cases) {
        parameter.decimal_places = c.stored;
        EXPECT_EQ(parameter_decimal_places(parameter), c.places);
        EXPECT_EQ(quantity_step(parameter), c.step);
        EXPECT_EQ(round_parameter_quantity(parameter, c.raw), c.rounded) << c.raw;
        EXPECT_EQ(format_parameter_quantity(parameter, c.raw), c.text);
    }
}

TEST(ParameterQuantities, LooseValuesRoundOrGiveZero) {
    const auto parameter = make_parameter(1, {});
    using json = nlohmann::ordered_json;
    EXPECT_EQ(round_parameter_quantity(parameter, json("2.675")), 2.68);
    EXPECT_EQ(round_parameter_quantity(parameter, json(" 4 ")), 4.0);
    EXPECT_EQ(round_parameter_quantity(parameter, json("")), 0.0);
    EXPECT_EQ(round_parameter_quantity(parameter, json()), 0.0);
    // A decimal comma is not read here and gives 0, unlike in the form reader for the global
    // adjustment, so typed text must have its comma replaced beforehand.
    EXPECT_EQ(round_parameter_quantity(parameter, json("3,5")), 0.0);
    EXPECT_EQ(round_parameter_quantity(parameter, json("inf")), 0.0);
    // This number is finite and still gives 0, so a zero result does not prove that the input was
    // zero.
    EXPECT_EQ(round_parameter_quantity(parameter, 1e26), 0.0);
}

TEST(CalculationUnits, FactorTextAndCount) {
    auto parameter = make_parameter(1, {});
    // At most four decimals are shown and trailing zeros are dropped. A unit of zero or less reads
    // as 1.
    const std::pair<double, const char*> texts[] = {
        {1, "1"}, {0.5, "0.5"}, {2.25, "2.25"}, {1000, "1000"}, {0.33333, "0.3333"},
        {0, "1"}, {-2, "1"}};
    for (const auto& [unit, text] : texts) {
        parameter.calculation_unit = unit;
        EXPECT_EQ(format_calculation_unit(parameter), text) << unit;
    }
    // Dividing doubles gives 0.3 / 0.1 = 2.9999999999999996 and 0.7 / 0.1 = 6.999999999999999.
    // Without a correction the second, which counts whole units only, would lose one and give 6.
    EXPECT_EQ(calculation_unit_count(0.3, 0.1, true), 3.0);
    EXPECT_EQ(calculation_unit_count(0.7, 0.1, false), 7.0);
    EXPECT_EQ(calculation_unit_count(2.5, 1, false), 2.0);
    // Without partial units, a quantity smaller than one unit counts as nothing, so it is not
    // charged.
    EXPECT_EQ(calculation_unit_count(0.9, 1, false), 0.0);
    EXPECT_EQ(calculation_unit_count(0, 1, true), 0.0);
    // A unit of 0 gives a count of 0 instead of a division by zero, although its text above reads
    // "1".
    EXPECT_EQ(calculation_unit_count(5, 0, true), 0.0);
}

TEST(CurveOfParameter, InterpolateAndTotalPrice) {
    // The points are given in descending order on purpose: the curve has to order them itself. At
    // 15, halfway between 10 and 20, the value is 100 + 0.5 * 50 = 125.
    const auto two = make_parameter(1, {{20, 150}, {10, 100}});
    EXPECT_EQ(interpolate(two, 15), 125.0);
    EXPECT_EQ(total_price_curve_value(two, 5), 50.0);  // proportional from the origin
    EXPECT_EQ(total_price_curve_value(two, 15), 125.0);
    // Past the last of several points the value stays flat at 150.
    EXPECT_EQ(total_price_curve_value(two, 30), 150.0);
    EXPECT_EQ(total_price_curve_value(two, 0), 0.0);
    // With a point at 0 the curve starts there instead of at the origin: 40 + 0.5 * 60 = 70.
    const auto from_zero = make_parameter(2, {{0, 40}, {10, 100}});
    EXPECT_EQ(total_price_curve_value(from_zero, 5), 70.0);
    // A single point sets a price proportional to the quantity in both directions, so 20 costs
    // twice the 100 given for 10 and is not held flat.
    const auto one = make_parameter(3, {{10, 100}});
    EXPECT_EQ(total_price_curve_value(one, 20), 200.0);
    EXPECT_EQ(total_price_curve_value(one, 5), 50.0);
    EXPECT_EQ(total_price_curve_value(make_parameter(4, {}), 5), 0.0);
    // An unknown curve method is interpolated linearly between the neighbouring points.
    auto unknown = make_parameter(5, {{10, 100}, {20, 150}, {40, 200}}, "total_price", "spline");
    EXPECT_EQ(interpolate(unknown, 15), 125.0);
}

TEST(QuoteItems, TotalPriceRow) {
    const auto parameter = make_parameter(7, {{10, 100}, {20, 150}});
    const auto rows = quote_items(std::span(&parameter, 1), ParameterQuantities{{7, 15}});
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    const char* keys[] = {"parameter_id",
                          "name",
                          "type",
                          "category",
                          "unit_label",
                          "value_label",
                          "curve_method",
                          "curve_method_label",
                          "calculation_mode",
                          "calculation_mode_label",
                          "color",
                          "quantity",
                          "calculation_unit",
                          "count_partial_unit",
                          "calculation_unit_count",
                          "curve_value",
                          "unit_price",
                          "line_total",
                          "price_label"};
    // The size is asserted first because the loop below would otherwise read past the end of keys
    // when a row has more entries.
    ASSERT_EQ(row.size(), std::size(keys));
    std::size_t i = 0;
    for (const auto& item : row.items()) EXPECT_EQ(item.key(), keys[i++]);
    EXPECT_EQ(row["line_total"], 125.0);
    EXPECT_EQ(row["curve_value"], 125.0);
    // In this mode the total comes from the curve and the unit price is derived from it,
    // unrounded.
    EXPECT_DOUBLE_EQ(row["unit_price"].get<double>(), 125.0 / 15);
    // The dumped text tells 1.0 from 1, which a numeric comparison would not, so it pins the JSON
    // number type.
    EXPECT_EQ(row["calculation_unit"].dump(), "1.0");
    EXPECT_EQ(row["count_partial_unit"], false);
    EXPECT_EQ(row["calculation_unit_count"], 15.0);
    EXPECT_EQ(row["price_label"], "Kurspreis");
    EXPECT_EQ(row["calculation_mode_label"], "Kurve ist Gesamtpreis");

    // A parameter without a quantity keeps its row, at zero, and the unit price becomes 0 instead
    // of 0 / 0.
    const auto zero = quote_items(std::span(&parameter, 1), ParameterQuantities{});
    EXPECT_EQ(zero[0]["quantity"], 0.0);
    EXPECT_EQ(zero[0]["line_total"], 0.0);
    EXPECT_EQ(zero[0]["unit_price"], 0.0);
}

TEST(QuoteItems, UnitPriceRowsWithCalculationUnits) {
    auto parameter = make_parameter(3, {{0, 10}, {2, 20}}, "unit_price");
    parameter.calculation_unit = 0.5;
    parameter.count_partial_unit = false;
    // The quantity 1.2 makes 2.4 units of 0.5, of which 2 count. The curve is read at the
    // quantity, not at the unit count: 10 + 0.6 * 10 = 16, so the line costs 32.
    auto row = parameter_quote_item(parameter, 1.2);
    EXPECT_EQ(row["calculation_unit_count"], 2.0);
    EXPECT_DOUBLE_EQ(row["line_total"].get<double>(), 2 * 16.0);
    EXPECT_EQ(row["price_label"], "Preis je 0.5 Bogen \u00B7 nur vollständige Einheiten");

    // With partial units the full 2.4 count, and the line costs 38.4 at the same price of 16.
    parameter.count_partial_unit = true;
    row = parameter_quote_item(parameter, 1.2);
    EXPECT_EQ(row["calculation_unit_count"], 2.4);
    EXPECT_DOUBLE_EQ(row["line_total"].get<double>(), 2.4 * 16.0);
    EXPECT_EQ(row["price_label"], "Preis je 0.5 Bogen \u00B7 Teilmengen anteilig");

    // The curve starts at 10 for quantity 0, so the row still shows a unit price while its total
    // is 0.
    row = parameter_quote_item(parameter, 0);
    EXPECT_EQ(row["line_total"], 0.0);
    EXPECT_EQ(row["unit_price"], 10.0);
    EXPECT_EQ(row["curve_value"], 10.0);
}

TEST(QuoteItems, ModeAndMethodFallbacks) {
    // An empty mode is derived from the parameter type: machine hours and working time are priced
    // per unit, Material by total price. The type is trimmed before it is compared.
    auto machine = make_parameter(1, {{1, 5}}, "");
    machine.parameter_type = "Maschinenstunden";
    EXPECT_EQ(effective_calculation_mode(machine), "unit_price");
    machine.parameter_type = " Arbeitszeit ";
    EXPECT_EQ(effective_calculation_mode(machine), "unit_price");
    machine.parameter_type = "Material";
    EXPECT_EQ(effective_calculation_mode(machine), "total_price");

    auto spline = make_parameter(2, {{10, 100}, {20, 150}}, "bogus", "spline");
    const auto row = parameter_quote_item(spline, 15);
    // The row keeps the stored method as it is, but its label names the method really used. The
    // mode, in contrast, is replaced by the one in effect.
    EXPECT_EQ(row["curve_method"], "spline");
    EXPECT_EQ(row["curve_method_label"], "Linear");
    EXPECT_EQ(row["calculation_mode"], "total_price");
    EXPECT_EQ(row["line_total"], 125.0);

    // One number for every parameter.
    const std::vector<core::CalculationParameter> both{make_parameter(1, {{10, 100}}),
                                                       make_parameter(2, {{10, 50}})};
    // A plain number in place of the map applies to each parameter, so both single-point curves
    // are read at 20 and double their value.
    const auto rows = quote_items(both, 20.0);
    EXPECT_EQ(rows[0]["line_total"], 200.0);
    EXPECT_EQ(rows[1]["line_total"], 100.0);
}

}  // namespace
}  // namespace zelmo::calculation
