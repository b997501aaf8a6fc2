/*
 * Checks the cleaning of formula settings and subparameter rows, which takes loose numbers, texts
 * and flags and returns objects with fixed keys, defaults and limits. Form columns and single
 * presets go through the same kind of cleaning.
 */
#include "app/calculation/pricing/formula_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelmo::calculation {
namespace {

using json = nlohmann::ordered_json;

TEST(FormulaConfig, CleansEveryField) {
    const json config = clean_formula_config("sheet_yield", "-3", "32,5", "km", 1500);
    // The negative width becomes 0, the decimal comma is read, the unknown unit falls back to cm,
    // and the waste is capped at 1000. Comparing the dump also pins the key order.
    EXPECT_EQ(config.dump(),
              R"({"formula_type":"sheet_yield","parent_width":0.0,"parent_height":32.5,)"
              R"("dimension_unit":"cm","waste_percent":1000.0})");
    EXPECT_EQ(clean_formula_config("bogus")["formula_type"], "direct");
    EXPECT_EQ(clean_formula_config("area", "abc", "inf", "mm", -2)["parent_height"], 0.0);
}

TEST(Subparameters, CleansRows) {
    json entries = json::array();
    entries.push_back({{"id", "a4"},
                       {"name", " A4 "},
                       {"width", "21"},
                       {"height", 29.7},
                       {"unit", " MM "},
                       {"multiplier", 0},
                       {"is_default", "0"}});
    entries.push_back({{"name", "  "}});
    entries.push_back("not an object");
    entries.push_back({{"name", "A5"}, {"width", -4}, {"is_default", true}, {"unit", "km"}});
    entries.push_back({{"name", "A6"}, {"is_default", "yes"}});
    const json rows = clean_subparameters(entries);
    // The blank name and the non-object are dropped, which leaves three of five entries.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].dump(), R"({"id":"a4","name":"A4","width":21.0,"height":29.7,"depth":0.0,)"
                              R"("multiplier":0.0,"unit":"mm","is_default":false})");
    // The generated id counts positions in the input, dropped entries included, so A5 is option 4
    // although it is the second row kept.
    EXPECT_EQ(rows[1]["id"], "option-4");
    EXPECT_EQ(rows[1]["width"], 0.0);
    EXPECT_EQ(rows[1]["unit"], "cm");
    // A missing multiplier becomes 1, while the explicit 0 in the first row stays 0.
    EXPECT_EQ(rows[1]["multiplier"], 1.0);
    EXPECT_EQ(rows[1]["is_default"], true);
    EXPECT_EQ(rows[2]["is_default"], false);  // only the first mark stays

    EXPECT_TRUE(clean_subparameters(json("x")).empty());
    json many = json::array();
    for (int i = 0; i < 150; ++i) many.push_back({{"name", "R" + std::to_string(i)}});
    const json kept = clean_subparameters(many);
    EXPECT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept[0]["is_default"], true);  // no mark: the first row
    EXPECT_EQ(kept[99]["name"], "R99");

    json long_text = json::array({{{"id", std::string(90, 'i')}, {"name", std::string(170, 'n')}}});
    const json cut = clean_subparameters(long_text);
    EXPECT_EQ(cut[0]["id"].get<std::string>().size(), 80u);
    EXPECT_EQ(cut[0]["name"].get<std::string>().size(), 160u);
}

TEST(Subparameters, FromFormRowsKeepPositions) {
    // The columns are parallel lists matched by position, and short ones are filled with defaults.
    // The default mark "2" counts from zero and so means B, whose id option-3 counts from one.
    const json rows = subparameters_from_form_rows({"A", "", "B"}, {"10", "", "5,5"}, {"20"}, {},
                                                   {}, {"MM"}, {"2"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], "option-1");
    EXPECT_EQ(rows[0]["unit"], "mm");
    EXPECT_EQ(rows[0]["is_default"], false);
    EXPECT_EQ(rows[1]["id"], "option-3");
    EXPECT_EQ(rows[1]["width"], 5.5);
    EXPECT_EQ(rows[1]["height"], 0.0);
    EXPECT_EQ(rows[1]["multiplier"], 1.0);
    EXPECT_EQ(rows[1]["is_default"], true);
}

TEST(Subparameters, Presets) {
    EXPECT_EQ(
        clean_subparameter_preset("  Karte ", "10", 15, 0, 0, "M").dump(),
        R"({"name":"Karte","width":10.0,"height":15.0,"depth":0.0,"multiplier":0.0,"unit":"m"})");
    // A preset without a name yields an empty object, which callers can test for.
    EXPECT_TRUE(clean_subparameter_preset("   ", 1, 1, 1, 1, "cm").empty());
}

}  // namespace
}  // namespace zelmo::calculation
