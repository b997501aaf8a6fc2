/*
 * Checks how quantities are computed from form keys such as formula_4_hours and quantity_1, and
 * how sheet layouts, parameter ids, names and the stored source are read from them.
 * formula_quantity_from_source evaluates one formula and takes a fallback for missing inputs;
 * quantities_from_source does so for a list of parameters and rounds the results. The sheet yield
 * formula depends on the layouts that sheet_layout_options lists.
 */
#include "app/calculation/pricing/formula_quantities.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/calculation/pricing/formula_config.h"
#include "calculation/pricing/test_records.h"

namespace zelmo::calculation {
namespace {

using json = nlohmann::ordered_json;
using testing::make_parameter;

// Builds parameter 4 with a 46 x 32 cm parent sheet and two options. The a4 option leaves out
// depth and multiplier, so clean_subparameters fills in 0 and 1.
core::CalculationParameter formula_parameter(const std::string& type) {
    auto parameter = make_parameter(4, {{1, 1}});
    parameter.formula_type = type;
    parameter.decimal_places = 4;
    parameter.formula_config = clean_formula_config(type, 46, 32, "cm", 0);
    parameter.subparameters = clean_subparameters(json::array({
        {{"id", "opt"},
         {"name", "30x20"},
         {"width", 30},
         {"height", 20},
         {"depth", 0},
         {"multiplier", 2.5}},
        {{"id", "a4"}, {"name", "A4"}, {"width", 21}, {"height", 29.7}},
    }));
    return parameter;
}

// Lengths are in cm unless a unit is posted, and results are in metres: 120 x 80 twice is 1.2 *
// 0.8 * 2 = 1.92. Minutes are capped at 59, so 75 counts as 59. An option fills only the
// dimensions not typed: with length 50 its width 20 and multiplier 2.5 still apply, giving 0.5 *
// 0.2 * 2.5.
TEST(FormulaQuantities, ComputesEachFormula) {
    struct Case {
        const char* type;
        json inputs;
        double expected;
    };
    // A4 fits the parent sheet once rotated, which is the default, or twice upright. Layout 2
    // therefore halves 1000 to 500, while layout 5 does not exist and falls back to the default. A
    // manual layout of 3 needs 333.3 sheets, rounded up to 334. Four per sheet with 5 percent
    // waste gives 250 * 1.05 = 262.5, so 263. Waste of 5000 is capped at 1000 percent: 10 * 11 =
    // 110.
    const Case cases[] = {
        {"time", {{"hours", "2"}, {"minutes", "30"}}, 2.5},
        {"time", {{"hours", "1"}, {"minutes", "75"}}, 1 + 59.0 / 60},
        {"time", {{"option", "opt"}}, 0.0},
        {"area", {{"length", "120"}, {"width", "80"}, {"count", "2"}}, 1.92},
        {"area", {{"length", "1000"}, {"width", "500"}, {"unit", "mm"}}, 0.5},
        {"area", {{"option", "opt"}}, 0.3 * 0.2 * 2.5},
        {"area", {{"option", "opt"}, {"length", "50"}}, 0.5 * 0.2 * 2.5},
        {"volume", {{"length", "120"}, {"width", "80"}, {"height", "5"}}, 0.048},
        {"volume", {{"option", "opt"}}, 0.0},
        {"multiplier", {{"base", "10"}, {"option", "opt"}}, 25.0},
        {"multiplier", {{"base", "10"}}, 10.0},
        {"sheet_yield", {{"requested", "1000"}, {"option", "a4"}}, 1000.0},
        {"sheet_yield", {{"requested", "1000"}, {"option", "a4"}, {"layout", "2"}}, 500.0},
        {"sheet_yield", {{"requested", "1000"}, {"option", "a4"}, {"layout", "5"}}, 1000.0},
        {"sheet_yield", {{"requested", "1000"}, {"option", "a4"}, {"manual_layout", "3"}}, 334.0},
        {"sheet_yield",
         {{"requested", "100"},
          {"manual_layout", "1"},
          {"waste_percent", "10"},
          {"format_width", "10"},
          {"format_height", "10"}},
         111.0},
        {"sheet_yield",
         {{"requested", "1000"},
          {"manual_layout", "4"},
          {"waste_percent", "5"},
          {"format_width", "10"},
          {"format_height", "10"}},
         263.0},
        {"sheet_yield",
         {{"requested", "10"},
          {"manual_layout", "1"},
          {"waste_percent", "5000"},
          {"format_width", "10"},
          {"format_height", "10"}},
         110.0},
        {"sheet_yield", {{"requested", "0"}, {"option", "a4"}}, 0.0},
    };
    for (const auto& c : cases) {
        const auto parameter = formula_parameter(c.type);
        json source = json::object();
        for (const auto& [key, value] : c.inputs.items()) source["formula_4_" + key] = value;
        // The fallback of -1 keeps a computed 0 apart from a formula that found no input. The
        // tolerance also shows that this call does not round: 1 + 59/60 comes back in full despite
        // four decimal places.
        EXPECT_NEAR(formula_quantity_from_source(parameter, source, -1), c.expected, 1e-12)
            << c.type << " " << c.inputs.dump();
    }
}

TEST(FormulaQuantities, FallbacksAndRounding) {
    auto time = formula_parameter("time");
    // An empty text counts as no input, so the fallback is returned.
    EXPECT_EQ(formula_quantity_from_source(time, json{{"formula_4_hours", ""}}, 7), 7.0);
    // A direct parameter has no formula, so its formula keys are ignored.
    EXPECT_EQ(formula_quantity_from_source(formula_parameter("direct"),
                                           json{{"formula_4_hours", "3"}}, 7),
              7.0);
    time.decimal_places = 2;
    const json source{{"formula_4_hours", "1"}, {"formula_4_minutes", "59"}, {"quantity_4", "9"}};
    // The formula result wins over the typed quantity_4, and here 1.98333 is rounded to the
    // parameter's two places.
    EXPECT_EQ(quantities_from_source(source, std::span(&time, 1))[4], 1.98);

    // No parent sheet: no layouts, unless a manual layout is posted.
    auto sheet = formula_parameter("sheet_yield");
    sheet.formula_config = clean_formula_config("sheet_yield");
    EXPECT_EQ(formula_quantity_from_source(
                  sheet, json{{"formula_4_requested", "10"}, {"formula_4_option", "a4"}}),
              0.0);
    EXPECT_EQ(formula_quantity_from_source(sheet, json{{"formula_4_requested", "10"},
                                                       {"formula_4_option", "a4"},
                                                       {"formula_4_manual_layout", "2"}}),
              5.0);
}

TEST(SheetLayouts, OrdersOddCountsFirst) {
    // Writes each layout as its count, then u for upright or r for rotated, and a star on the
    // default.
    auto describe = [](const std::vector<SheetLayout>& layouts) {
        std::string text;
        for (const auto& layout : layouts) {
            text += std::to_string(layout.count) + (layout.rotated ? "r" : "u") +
                    (layout.is_default ? "*" : "") + " ";
        }
        return text;
    };
    // Upright, 46 / 21 gives 2 columns and 32 / 29.7 gives 1 row; rotated, it is 1 by 1. The odd
    // count leads and becomes the default even though the even one holds more.
    EXPECT_EQ(describe(sheet_layout_options(46, 32, 21, 29.7)), "1r* 2u ");
    EXPECT_EQ(describe(sheet_layout_options(46, 32, 14.8, 21)), "3u* 4r ");
    EXPECT_EQ(describe(sheet_layout_options(46, 32, 10.5, 14.8)), "9r* 8u ");
    EXPECT_EQ(describe(sheet_layout_options(0, 32, 10, 10)), "");
    EXPECT_EQ(describe(sheet_layout_options("x", 32, 10, 10)), "");
    // Floor of the exact quotient in metres: 1.0 over 0.1 is 9.
    EXPECT_EQ(sheet_layout_options(1.0, 0.1, 0.1, 0.1).front().columns, 9);
    // Rounding the quotient before the floor would turn these counts of 9, 4 and 2 into 10, 5 and
    // 3.
    EXPECT_EQ(sheet_layout_options(0.5, 0.1, 0.1, 0.1).front().columns, 4);
    EXPECT_EQ(sheet_layout_options(0.3, 0.1, 0.1, 0.1).front().columns, 2);
    EXPECT_EQ(sheet_layout_options(0.9, 0.3, 0.3, 0.3).front().columns, 3);
    EXPECT_EQ(describe(sheet_layout_options(20, 20, 10, 10)), "4u* ");  // equal counts: upright
}

TEST(SourceReaders, QuantitiesFromForm) {
    auto plain = make_parameter(1, {});
    auto other = make_parameter(2, {});
    const std::vector<core::CalculationParameter> parameters{plain, other};
    core::FormData form;
    form.add("quantity", "4");
    form.add("quantity_1", "3,5");  // no number: the legacy quantity
    form.add("quantity_2", "2.675");
    const auto quantities = quantities_from_source(form_keys_from_form(form), parameters);
    EXPECT_EQ(quantities.at(1), 4.0);
    EXPECT_EQ(quantities.at(2), 2.68);
    // A readable negative quantity becomes 0 instead of falling back.
    EXPECT_EQ(quantities_from_source(json{{"quantity_1", "-3"}}, parameters).at(1), 0.0);
}

TEST(SourceReaders, NonFiniteTextsTakeTheReadersDefault) {
    auto plain = make_parameter(1, {});
    const std::vector<core::CalculationParameter> parameters{plain};
    for (const char* text : {"inf", "Infinity", "1e400"}) {
        EXPECT_EQ(
            quantities_from_source(json{{"quantity", "4"}, {"quantity_1", text}}, parameters).at(1),
            4.0)
            << text;
    }
    // "nan" typed as a quantity counts 0, not the legacy quantity.
    for (const char* text : {"nan", "-NaN"}) {
        EXPECT_EQ(
            quantities_from_source(json{{"quantity", "4"}, {"quantity_1", text}}, parameters).at(1),
            0.0)
            << text;
    }
    // One unreadable input takes its own default; the other inputs still count.
    const auto time = formula_parameter("time");
    // The unreadable hours count as 0, and 30 minutes alone give 0.5. The fallback of 7 stays
    // unused because an input was posted.
    EXPECT_EQ(formula_quantity_from_source(
                  time, json{{"formula_4_hours", "inf"}, {"formula_4_minutes", "30"}}, 7),
              0.5);
    EXPECT_EQ(formula_quantity_from_source(
                  time, json{{"formula_4_hours", "2"}, {"formula_4_minutes", "nan"}}, 7),
              2.0);
}

TEST(SourceReaders, ParameterIdsAndNames) {
    const json source{{"quantity_5", "1"},        {"pdf_parameter_9", "0"},
                      {"pdf_parameter_3", " On"}, {"pdf_parameter_5", "1"},
                      {"quantity_12.7", "2"},     {"quantity_position", "x"},
                      {"quantity_0", "1"}};
    // Ids come in order of first appearance and without repeats. The tick " On" counts after
    // trimming and ignoring case, "0" does not, 12.7 is cut to 12, and an id of 0 or a suffix that
    // is no number is skipped.
    EXPECT_EQ(parameter_ids_from_source(source), (std::vector<core::RecordId>{5, 3, 12}));

    const json names{{"calculation_parameter_name_7", "  Eigener Name "}};
    EXPECT_EQ(calculation_parameter_name_from_source(names, 7), "Eigener Name");
    EXPECT_EQ(calculation_parameter_name_from_source(names, 8, " Papier "), "Papier");
    json rows = json::array({{{"parameter_id", 7}, {"name", "Alt"}},
                             {{"parameter_id", 8}, {"name", std::string(200, 'x')}},
                             {{"parameter_id", 0}, {"name", std::string(200, 'y')}}});
    // Rows are changed in place. Row 8 has no posted name but is still cut to 160 characters,
    // while the row with id 0 is left as it was.
    apply_calculation_parameter_names(rows, names);
    EXPECT_EQ(rows[0]["name"], "Eigener Name");
    EXPECT_EQ(rows[1]["name"].get<std::string>().size(), 160u);
    EXPECT_EQ(rows[2]["name"].get<std::string>().size(), 200u);
}

TEST(SourceReaders, CalculationSourceCapture) {
    core::FormData form;
    form.add("customer", "Muster AG");
    form.add("currency", "");
    form.add("quantity_3", "");
    form.add("quantity", "5");
    form.add("formula_3_hours", std::string(150000, '1'));
    for (int i = 0; i < 2500; ++i) form.add("quantity_" + std::to_string(1000 + i), "1");
    const json source = calculation_source_from_form(form_keys_from_form(form));
    // The cap of 2000 entries leaves room for 1998 of the 2500 quantity keys beside currency and
    // formula_3_hours.
    EXPECT_EQ(source.size(), 2000u);
    // An empty currency is stored, whereas an empty quantity is not, and neither is the bare
    // quantity key.
    EXPECT_EQ(source["currency"], "");
    EXPECT_FALSE(source.contains("quantity_3"));
    EXPECT_FALSE(source.contains("quantity"));
    EXPECT_FALSE(source.contains("customer"));
    EXPECT_EQ(source["formula_3_hours"].get<std::string>().size(), 100000u);
    EXPECT_EQ(source.begin().key(), "currency");
}

TEST(SourceReaders, FormulaInputs) {
    const auto parameter = formula_parameter("area");
    const json source{{"formula_4_width", "3"}, {"formula_4_length", "2"}, {"formula_4_unit", ""}};
    const auto inputs = formula_inputs_from_source(std::span(&parameter, 1), source);
    ASSERT_EQ(inputs.size(), 1u);
    // The inputs follow a fixed order, length before width, whatever the order in the source, and
    // the empty unit is left out.
    EXPECT_EQ(inputs.at(4).dump(), R"({"length":"2","width":"3"})");
    // A parameter without any input gets no entry at all, so look up its id before using at().
    EXPECT_TRUE(formula_inputs_from_source(std::span(&parameter, 1), json::object()).empty());
}

}  // namespace
}  // namespace zelmo::calculation
