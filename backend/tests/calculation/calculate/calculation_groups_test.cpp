/*
 * Checks the calculation functions directly, without a server or a database: texts built from form
 * inputs and read back into inputs, information rows, remembered inputs merged into stored groups,
 * and the numeric limits of pricing. Parameters are built in memory, and their ids reappear in the
 * input keys, so parameter 7 reads quantity_7 and formula_7_hours. Several tests feed the result
 * of one function into its counterpart, because a stored row has to lead back to the inputs that
 * made it. The bounds tests tell two outcomes apart: a price that overflows throws, while an
 * unusable quantity becomes 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/formula_summary.h"
#include "app/calculation/calculate/information_rows.h"
#include "app/calculation/calculate/quote_recalculation.h"
#include "app/calculation/calculate/summary_matching.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/price_adjustments.h"
#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/product_pricing.h"
#include "calculation/pricing/test_records.h"

namespace zelmo::calculation::testing {
namespace {

using json = nlohmann::ordered_json;

// Uses id 7, which the formula_7_ and quantity_7 keys in the tests rely on; another id here would
// leave those inputs unread. The options become the parameter's subparameters, from which
// formula_7_option picks one by its id.
core::CalculationParameter with_formula(std::string type, json options = json::array()) {
    core::CalculationParameter parameter = make_parameter(7, {{1, 1}}, "unit_price");
    parameter.formula_type = std::move(type);
    parameter.subparameters = std::move(options);
    return parameter;
}

TEST(FormulaSummary, DescribesTheInputsAndParsesBackTimeAndSheetYield) {
    const json a4 = json::array({{{"id", 3}, {"name", "A4"}, {"width", 21}, {"height", 29.7}}});
    const json karton = json::array({{{"id", 4}, {"name", "Karton"}, {"multiplier", 2.5}}});
    struct Case {
        core::CalculationParameter parameter;
        json keys;
        std::string summary;
    };
    // The cases cover the edges as well as the plain texts. 75 minutes are capped at 59 and not
    // carried into the hours, an area without a unit is shown in cm, and a sheet without a layout
    // shows its size alone, dropping even the requested quantity. A direct parameter ignores
    // formula inputs, and a time formula without inputs gives an empty text.
    const std::vector<Case> cases = {
        {with_formula("time"),
         {{"formula_7_hours", "2"}, {"formula_7_minutes", "30"}},
         "2 Stunden 30 Minuten"},
        {with_formula("time"),
         {{"formula_7_hours", "1"}, {"formula_7_minutes", "75"}},
         "1 Stunden 59 Minuten"},
        {with_formula("area"),
         {{"formula_7_length", "120"}, {"formula_7_width", "80"}},
         "Eigene Abmessungen: 120 \u00D7 80 cm"},
        {with_formula("multiplier", karton),
         {{"formula_7_option", "4"}, {"formula_7_base", "10"}},
         "Karton: Faktor 2.5"},
        {with_formula("sheet_yield", a4),
         {{"formula_7_option", "3"}, {"formula_7_layout", "2"}, {"formula_7_requested", "1000"}},
         "A4: 21 \u00D7 29.7 cm, 2 Nutzen, Zielmenge 1000"},
        {with_formula("sheet_yield", a4),
         {{"formula_7_option", "3"}, {"formula_7_requested", "1000"}},
         "A4: 21 \u00D7 29.7 cm"},
        {with_formula("direct"), {{"formula_7_hours", "2"}}, ""},
        {with_formula("time"), json::object(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(formula_selection_summary(c.parameter, c.keys), c.summary);
    }

    EXPECT_EQ(formula_source_from_item(with_formula("time"),
                                       {{"formula_summary", "1 Stunden 45 Minuten"}}),
              json({{"formula_7_hours", "1"}, {"formula_7_minutes", "45"}}));
    // Reading back is more tolerant than writing: the option name matches in any case, a plain x
    // stands for the multiplication sign, and the decimal comma of 29,7 comes back as the point of
    // 29.7. The unit keeps its typed case, so CM stays CM.
    EXPECT_EQ(formula_source_from_item(
                  with_formula("sheet_yield", a4),
                  {{"formula_summary", "a4: 21 x 29,7 CM, 2 Nutzen, Zielmenge 1000"}}),
              json({{"formula_7_option", "3"},
                    {"formula_7_format_width", "21"},
                    {"formula_7_format_height", "29.7"},
                    {"formula_7_format_unit", "CM"},
                    {"formula_7_layout", "2"},
                    {"formula_7_requested", "1000"}}));
    // After a long run of digits the time is still found, and a run alone gives nothing.
    const std::string digits(20000, '7');
    EXPECT_EQ(formula_source_from_item(with_formula("time"),
                                       {{"formula_summary", digits + "x 2 Stunden 5 Minuten"}}),
              json({{"formula_7_hours", "2"}, {"formula_7_minutes", "5"}}));
    // Directly before the word Stunden the whole run of 20000 digits is the hour value. It comes
    // back as text, unshortened, so reading the summary does not depend on the number fitting a
    // numeric type.
    EXPECT_EQ(formula_source_from_item(with_formula("time"),
                                       {{"formula_summary", digits + " Stunden 5 Minuten"}}),
              json({{"formula_7_hours", digits}, {"formula_7_minutes", "5"}}));
    EXPECT_EQ(formula_source_from_item(with_formula("time"), {{"formula_summary", digits + "e"}}),
              json::object());
    // An area summary is not read back, even in exactly the form the summary function writes, so
    // the caller gets an empty object and not a partial set of inputs.
    EXPECT_EQ(formula_source_from_item(with_formula("area"),
                                       {{"formula_summary", "Eigene Abmessungen: 1 \u00D7 2 cm"}}),
              json::object());
}

// The option named in a stored summary is found in any spelling of its name.
TEST(FormulaSummary, TheOptionIsFoundInEverySpellingOfItsName) {
    // The stored name holds a sharp s and a u followed by a combining diaeresis. The literal is
    // split after \x9F because the following e is itself a hexadecimal digit and would otherwise
    // be read as part of the escape.
    const auto parameter = with_formula("sheet_yield", json::array({{{"id", 5},
                                                                     {"name",
                                                                      "Stra\xC3\x9F"
                                                                      "e gru\xCC\x88n"}}}));
    // The spellings differ in case, in ss against the sharp s, in a composed against a combining
    // umlaut, and in a trailing space. Comparing bytes or only lowering the case would miss some
    // of them.
    for (const std::string name : {"STRASSE GRÜN", "straße grün", "Strasse Gru\xCC\x88n "}) {
        const json keys =
            formula_source_from_item(parameter, {{"formula_summary", name + ": 21 x 29,7 cm"}});
        EXPECT_EQ(keys.value("formula_7_option", ""), "5") << name;
    }
    // Writing ue for the umlaut is a different name, so the option stays unset. The key is absent
    // and not empty, which is why the check uses contains.
    EXPECT_FALSE(
        formula_source_from_item(parameter, {{"formula_summary", "Strasse gruen: 1 x 2 cm"}})
            .contains("formula_7_option"));
}

TEST(InformationRows, ShowTheChosenOptionWithSizeAndFactorAtPriceZero) {
    // The parameter has no curve points, and its role alone makes it an information row. Its
    // information_value is the fallback shown when no option and no text is given.
    core::CalculationParameter info = make_parameter(9, {});
    info.parameter_role = "information";
    info.name = "Verpackung";
    info.information_value = "Standard";
    info.linked_parameter_id = 4;
    info.subparameters = json::array({{{"id", 2},
                                       {"name", "Karton"},
                                       {"width", 30},
                                       {"height", 20},
                                       {"depth", 10},
                                       {"unit", "cm"}}});
    const core::CalculationParameter priced = make_parameter(5, {{1, 1}});

    EXPECT_EQ(
        pdf_info_display_value(info, {{"pdf_info_9_option", "2"}, {"pdf_info_9_multiplier", "2"}})
            .first,
        "Karton, 30 \u00D7 20 \u00D7 10 cm, Faktor 2");
    // Typed text is trimmed and takes the place of an option name. A unit without any size has
    // nothing to measure, so MM does not appear in the text.
    EXPECT_EQ(pdf_info_display_value(info, {{"text", " Eigene Box "}, {"unit", "MM"}}).first,
              "Eigene Box");
    EXPECT_EQ(pdf_info_display_value(info, json::object()).first, "Standard");

    const std::vector<core::CalculationParameter> both{priced, info};
    // The priced parameter comes first in the input yet yields no row, so the single row proves
    // that selection goes by role and not by position.
    const json rows = pdf_information_quote_items(both, {{"pdf_info_9_option", "2"}});
    ASSERT_EQ(rows.size(), 1u);
    json row = rows[0];
    // The 30 keys the information row lists.
    EXPECT_EQ(row.size(), 30u);
    EXPECT_EQ(row["information_value"], "Karton, 30 \u00D7 20 \u00D7 10 cm");
    // The option id is text in the row although the option itself stores the number 2, while the
    // depth is a number. A reader of the row has to expect both kinds.
    EXPECT_EQ(row["subparameter_id"], "2");
    EXPECT_EQ(row["subparameter_depth"], 10.0);
    EXPECT_EQ(row["line_total"], 0.0);
    EXPECT_EQ(row["calculation_mode_label"], "Nur PDF-Text");
    EXPECT_EQ(row["linked_parameter_id"], 4);

    // The inputs carry back only what was typed: no text here, the option names itself.
    const json inputs = pdf_info_source_from_component(row);
    // The sizes come from the option and not from typing, but they return as text with a decimal,
    // 30 as 30.0. The multiplier that nobody gave returns as 1.0, a factor that the shown text
    // leaves out. Only the text stays empty, so the option's name is not mistaken for typed text
    // on the next round.
    EXPECT_EQ(inputs, json({{"option", "2"},
                            {"text", ""},
                            {"width", "30.0"},
                            {"height", "20.0"},
                            {"depth", "10.0"},
                            {"unit", "cm"},
                            {"multiplier", "1.0"}}));
}

// Read back and shown again, any number of times, an information row shows the same text:
// typed or not, with or without size and factor, and from a row stored before the rows
// kept the typed text (its shown text, doubled already, loses what its inputs add).
TEST(InformationRows, ReadingARowBackNeverGrowsItsText) {
    // No information_value is set here, so an empty source falls back to the parameter's name, as
    // the last case expects.
    core::CalculationParameter info = make_parameter(9, {});
    info.parameter_role = "information";
    info.name = "Verpackung";
    info.subparameters = json::array({{{"id", 2},
                                       {"name", "Karton"},
                                       {"width", 30},
                                       {"height", 20},
                                       {"depth", 10},
                                       {"unit", "cm"},
                                       {"multiplier", 2}},
                                      {{"id", 3}, {"name", "Kiste"}}});
    const std::string karton = "Karton, 30 \u00D7 20 \u00D7 10 cm, Faktor 2";
    struct Case {
        json source;
        std::string shown;
    };
    // Typed values win over those of the option: multiplier 1 replaces the option's 2, and since a
    // factor of 1 is not shown, the suffix disappears. Typed text replaces only the name, so the
    // option's size and factor still follow it.
    const std::vector<Case> cases = {
        {{{"option", "2"}}, karton},
        {{{"option", "2"}, {"text", "Eigene Box"}},
         "Eigene Box, 30 \u00D7 20 \u00D7 10 cm, Faktor 2"},
        {{{"option", "2"}, {"multiplier", "1"}}, "Karton, 30 \u00D7 20 \u00D7 10 cm"},
        {{{"option", "3"}, {"multiplier", "2"}}, "Kiste, Faktor 2"},
        {{{"option", "3"}}, "Kiste"},
        {{{"option", "3"}, {"width", "5"}, {"height", "4"}, {"unit", "mm"}},
         "Kiste, 5 \u00D7 4 mm"},
        {{{"text", "Nur Text"}, {"multiplier", "3"}}, "Nur Text, Faktor 3"},
        {json::object(), "Verpackung"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.dump());
        json row = pdf_information_row(info, c.source);
        EXPECT_EQ(row["information_value"], c.shown);
        // One round could hide text that grows slowly or alternates between two forms. Each round
        // therefore starts from the row the previous one made, and all three have to show the
        // original text.
        for (int round = 1; round <= 3; ++round) {
            row = pdf_information_row(info, pdf_info_source_from_component(row));
            EXPECT_EQ(row["information_value"], c.shown) << "round " << round;
        }
        // The same row as stored before it kept the typed text, already doubled once.
        json legacy = pdf_information_row(info, c.source);
        // Without this key the reader has only the shown text to work from, and has to take off
        // the size and factor that the other inputs will add again.
        legacy.erase("information_text");
        const json again = pdf_information_row(info, pdf_info_source_from_component(legacy));
        EXPECT_EQ(again["information_value"], c.shown);
        // Appends everything from the first comma a second time. "Kiste, Faktor 2" becomes "Kiste,
        // Faktor 2, Faktor 2", which must read back to a single factor. A text without a comma has
        // no suffix to double: substr then starts at the very end and adds nothing.
        legacy["information_value"] =
            again["information_value"].get<std::string>() +
            again["information_value"].get<std::string>().substr(
                c.shown.find(',') == std::string::npos ? c.shown.size() : c.shown.find(','));
        EXPECT_EQ(
            pdf_information_row(info, pdf_info_source_from_component(legacy))["information_value"],
            c.shown);
    }
}

TEST(GroupCompletion, SetsRememberedInputsAndKeepsTheInstancesOwnText) {
    // The key joins the word parameter and the id, so this entry can reach only items of parameter
    // 9; parameter 5 has nothing remembered.
    const std::map<std::string, json> remembered = {
        {"parameter-9", {{"option", "2"}, {"text", "Karton"}}}};
    const std::string groups =
        R"([{"name":"Box","items":[{"parameter_id":9,"pdf_info":{"text":"Eigen","unit":" "}},)"
        R"({"parameter_id":5,"quantity":1}]}])";
    // The option is filled in from the remembered inputs, the item's own text "Eigen" wins over
    // "Karton", and the blank unit is dropped. The item is also marked is_pdf, while the item of
    // parameter 5 gains nothing. The expected text has a space after each colon and comma because
    // the groups are written out anew.
    EXPECT_EQ(enrich_calculation_duplicates_pdf_info(groups, remembered),
              "[{\"name\": \"Box\", \"items\": [{\"parameter_id\": 9, \"pdf_info\": {\"option\": "
              "\"2\", \"text\": \"Eigen\"}, \"is_pdf\": true}, {\"parameter_id\": 5, \"quantity\": "
              "1}]}]");
    // An object in place of a list of groups comes back untouched, as do the groups when nothing
    // is remembered. In both cases the text is returned as it was, without the new spacing.
    EXPECT_EQ(enrich_calculation_duplicates_pdf_info("{\"a\": 1}", remembered), "{\"a\": 1}");
    EXPECT_EQ(enrich_calculation_duplicates_pdf_info(groups, {}), groups);
}

// Finite inputs that used to make inf or NaN in rows, amounts and totals.
// A price that no double holds is refused whole (400), never carried on as 0.
TEST(KernelBounds, OverflowingPricesAreRefusedNeverZero) {
    // Dividing 1e10 by a unit of 1e-300 gives 1e310, beyond the largest double of about 1.8e308.
    // The curve's price of 0 must not turn that into a free row.
    core::CalculationParameter tiny = make_parameter(1, {{1, 0}}, "unit_price");
    tiny.calculation_unit = 1e-300;
    EXPECT_THROW(parameter_quote_item(tiny, 1e10), CalculationInputError);

    // Twice the quantity of the only point doubles its price to 2e308, which no double holds,
    // although both inputs are finite.
    EXPECT_THROW(parameter_quote_item(make_parameter(2, {{10, 1e308}}), 20), CalculationInputError);
    // Halfway between the points the price is 8.5e307, which fits. Multiplying the rise of 1.7e308
    // by 5 before dividing by 10 would overflow on the way, so this guards the order of the
    // interpolation steps.
    const json steep = parameter_quote_item(make_parameter(3, {{0, 0}, {10, 1.7e308}}), 5);
    EXPECT_TRUE(std::isfinite(steep["line_total"].get<double>()));
    EXPECT_TRUE(std::isfinite(steep["unit_price"].get<double>()));

    // Quantities beyond 1e12 are refused.
    EXPECT_EQ(parameter_quote_item(make_parameter(4, {{1, 1}}, "unit_price"), 2e12)["quantity"],
              0.0);
    // The limit itself is still accepted. Going past it does not throw, unlike the overflowing
    // prices: the row is returned with quantity 0.
    EXPECT_EQ(parameter_quote_item(make_parameter(4, {{1, 1}}, "unit_price"), 1e12)["quantity"],
              1e12);

    core::CalculationProduct article;
    article.id = 8;
    // Ten pieces at 1e308 make 1e309, so the tier price is finite and only the line total
    // overflows.
    article.tier_prices = json::array({{{"min_quantity", 1}, {"unit_price", 1e308}}});
    EXPECT_THROW(product_quote_items(std::vector{article}, {{8, 10.0}}, {}), CalculationInputError);

    // Each row is finite, but the two large ones add up to 3.4e308. The adjustment is none at 0
    // percent, so the sum alone has to cause the refusal.
    const json rows = json::array(
        {{{"line_total", 125.0}}, {{"line_total", 1.7e308}}, {{"line_total", 1.7e308}}});
    EXPECT_THROW(apply_price_adjustments(rows, {}, {"none", "percent", 0.0}),
                 CalculationInputError);
    EXPECT_THROW(adjustment_amount(125.0, "surcharge", "percent", 1e308), CalculationInputError);
    // Catching the base type checks that the error carries an HTTP status a route can answer with.
    // This block would pass if nothing were thrown, so it relies on the expectation before it.
    try {
        adjustment_amount(125.0, "surcharge", "percent", 1e308);
    } catch (const core::HttpError& refused) {
        EXPECT_EQ(refused.status(), 400);
    }
    // Large but finite stays exact enough and is priced.
    EXPECT_EQ(adjustment_amount(1e12, "surcharge", "percent", 1e12), 1e22);
}

TEST(KernelBounds, OverflowingFormulaAndNanTextGiveZero) {
    core::CalculationParameter area = with_formula("area");
    const json huge = {{"quantity_7", "3"},
                       {"formula_7_length", "1e200"},
                       {"formula_7_width", "1e200"},
                       {"formula_7_unit", "m"}};
    // The area of 1e200 by 1e200 overflows and gives 0. The valid quantity of 3 does not step in,
    // neither when passed directly nor when read from quantity_7 below.
    EXPECT_EQ(formula_quantity_from_source(area, huge, 3.0), 0.0);
    EXPECT_EQ(quantities_from_source(huge, std::vector{area}).at(7), 0.0);

    const core::CalculationParameter direct = make_parameter(7, {{1, 1}});
    // Each source has its own field and the shared quantity of 15. Text that reads as NaN, in any
    // case, with a sign or spaces, gives 0 and stops there. Infinity and the comma number 3,5
    // count as unreadable and fall back to 15, while a readable 4 wins over the shared value.
    const std::vector<std::pair<json, double>> cases = {
        {{{"quantity_7", "nan"}, {"quantity", "15"}}, 0.0},
        {{{"quantity_7", " -NaN "}, {"quantity", "15"}}, 0.0},
        {{{"quantity_7", "inf"}, {"quantity", "15"}}, 15.0},
        {{{"quantity_7", "3,5"}, {"quantity", "15"}}, 15.0},
        {{{"quantity_7", "4"}, {"quantity", "15"}}, 4.0},
    };
    for (const auto& [source, quantity] : cases) {
        SCOPED_TRACE(source.dump());
        EXPECT_EQ(quantities_from_source(source, std::vector{direct}).at(7), quantity);
    }
}

}  // namespace
}  // namespace zelmo::calculation::testing
