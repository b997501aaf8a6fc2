// Tests of the calculation preview: what it prices, what it refuses and what it reads.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "calculation/calculate/calculate_routes_fixture.h"
#include "calculation/catalogue/record_reads.h"
#include "support/backend_server.h"

namespace zelmo::calculation::testing {
namespace {

using namespace calculate_routes_fixture;

// Each case posts one body to the preview and compares the formatted labels, so interpolation,
// units, formulas and rounding to the cent are all checked through the amounts a user would read.
// The records are saved first because the posted field names are built from their ids.
TEST_F(CalculateRoutes, PreviewPricesCurvesModesUnitsAndFormulas) {
    // The curve behind most cases. 15 lies halfway between 10 and 20, so it costs 100 + 0.5 × 50 =
    // 125; 50 is past the last point and stays at 200; 5 is below the first point and costs 5/10
    // of 100 = 50.
    const auto linear =
        parameter("Druck", "Material", {point(10, 100), point(20, 150), point(40, 200)});
    auto step = linear;
    // The copy still carries the ids of linear and its points. Clearing them makes the save create
    // a second parameter; otherwise the linear cases and the step case would depend on the same
    // record.
    step.id = 0;
    step.name = "Stufe";
    // With this method a quantity that lies exactly on an interior point still takes the price of
    // the point before it: 20 gives 100, not the 150 stored at 20.
    step.curve_method = "step_previous";
    for (auto& p : step.points) p.id = 0;
    step = save(step);
    // With a single point there is nothing to interpolate, so the price grows in proportion: 20 is
    // twice the point's 10 and costs 2 × 100 = 200.
    const auto single = parameter("Einzelpunkt", "Material", {point(10, 100)});
    auto hours = parameter("Arbeit", "Arbeitszeit", {point(1, 80)});
    // The time formula turns hours and minutes into the quantity: 1 h 45 min is 1.75, and 1.75 ×
    // 80 = 140.
    hours.formula_type = "time";
    hours = save(hours);
    auto half = parameter("Zuschnitt", "Arbeitszeit", {point(10, 100)});
    // A unit of 0.5 makes the price count per half: 1.2 / 0.5 = 2.4 units. Since partial units are
    // not counted, 2 remain and cost 2 × 100 = 200. The curve point's 10 plays no part in this
    // result.
    half.calculation_unit = 0.5;
    half.count_partial_unit = false;
    half = save(half);
    auto area = parameter("Fläche", "Arbeitszeit", {point(1, 10)});
    // Length and width are taken in centimetres and priced per square metre: 120 × 80 × 2 = 19'200
    // cm² = 1.92 m², which at 10 each gives 19.20. The posted quantity of 99 must leave no trace
    // in that amount.
    area.formula_type = "area";
    area = save(area);
    auto sheets = parameter("Bogen", "Arbeitszeit", {point(1, 0.5)});
    // The formula turns requested pieces into parent sheets. Without a posted layout 1000 pieces
    // need 1000 sheets, 1000 × 0.5 = 500; with layout 2 they need 500 sheets and cost 250. The
    // default therefore counts one piece a sheet.
    sheets.formula_type = "sheet_yield";
    sheets.formula_config = {{"parent_width", 46}, {"parent_height", 32}, {"dimension_unit", "cm"}};
    sheets = save(sheets);

    // The parameter total and the overall total are held apart because a global discount or
    // surcharge changes the second and leaves the first alone.
    struct Case {
        std::string label;
        json body;
        std::string parameter_id;
        std::string parameter_total;
        std::string total;
    };
    const std::string L = id_text(linear.id);
    const std::string H = id_text(hours.id);
    const std::string A = id_text(area.id);
    const std::string S = id_text(sheets.id);
    // The order matters: the checks after the loop pick the whole-units case as cases[5] and the
    // discount case as cases[10], so a case inserted before them would shift what those checks
    // look at. Quantities are posted both as text and as a JSON number, and both forms must price.
    const std::vector<Case> cases = {
        {"linear between points", {{"quantity_" + L, "15"}}, L, "CHF 125.00", "CHF 125.00"},
        {"flat above the last point", {{"quantity_" + L, 50}}, L, "CHF 200.00", "CHF 200.00"},
        {"proportional below the first point",
         {{"quantity_" + L, "5"}},
         L,
         "CHF 50.00",
         "CHF 50.00"},
        {"step at an interior point",
         {{"quantity_" + id_text(step.id), "20"}},
         id_text(step.id),
         "CHF 100.00",
         "CHF 100.00"},
        {"one point in total-price mode",
         {{"quantity_" + id_text(single.id), "20"}},
         id_text(single.id),
         "CHF 200.00",
         "CHF 200.00"},
        {"whole calculation units only",
         {{"quantity_" + id_text(half.id), "1.2"}},
         id_text(half.id),
         "CHF 200.00",
         "CHF 200.00"},
        {"time formula",
         {{"quantity_" + H, "1"},
          {"formula_" + H + "_hours", "1"},
          {"formula_" + H + "_minutes", "45"}},
         H,
         "CHF 140.00",
         "CHF 140.00"},
        {"area formula replaces the typed quantity",
         {{"quantity_" + A, "99"},
          {"formula_" + A + "_length", "120"},
          {"formula_" + A + "_width", "80"},
          {"formula_" + A + "_count", "2"}},
         A,
         "CHF 19.20",
         "CHF 19.20"},
        {"sheet yield, default layout",
         {{"quantity_" + S, "1"},
          {"formula_" + S + "_requested", "1000"},
          {"formula_" + S + "_format_width", "21"},
          {"formula_" + S + "_format_height", "29.7"}},
         S,
         "CHF 500.00",
         "CHF 500.00"},
        {"sheet yield, two a sheet",
         {{"quantity_" + S, "1"},
          {"formula_" + S + "_requested", "1000"},
          {"formula_" + S + "_format_width", "21"},
          {"formula_" + S + "_format_height", "29.7"},
          {"formula_" + S + "_layout", "2"}},
         S,
         "CHF 250.00",
         "CHF 250.00"},
        {"ten per cent discount",
         {{"quantity_" + L, "15"},
          {"global_adjustment_kind", "discount"},
          {"global_adjustment_mode", "percent"},
          {"global_adjustment_value", "10"}},
         L,
         "CHF 125.00",
         "CHF 112.50"},
        {"surcharge by amount",
         {{"quantity_" + L, "15"},
          {"global_adjustment_kind", "surcharge"},
          {"global_adjustment_mode", "amount"},
          {"global_adjustment_value", "1250"}},
         L,
         "CHF 125.00",
         "CHF 1'375.00"},
    };
    // The last two cases show the adjustment acting on the sum: 125 less 10 per cent is 112.50,
    // and 125 plus an amount of 1250 is 1'375.00, while the parameter's own total stays 125.00 in
    // both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json answer = preview(c.body);
        EXPECT_EQ(answer["parameter_totals"][c.parameter_id], c.parameter_total);
        EXPECT_EQ(answer["total_label"], c.total);
        EXPECT_EQ(answer["currency"], "CHF");
    }

    // The discount is reported as a signed amount: 10 per cent of the 125 subtotal is -12.5, both
    // as a number and in the label. The subtotal keeps the value before the adjustment.
    json discounted = preview(cases[10].body);
    EXPECT_EQ(discounted["subtotal_label"], "CHF 125.00");
    EXPECT_EQ(discounted["global_adjustment_label"], "CHF -12.50");
    EXPECT_DOUBLE_EQ(discounted["global_adjustment_amount"].get<double>(), -12.5);
    ASSERT_EQ(discounted["items"].size(), 1u);
    EXPECT_EQ(discounted["items"][0]["price_label"], "Kurspreis");

    // A parameter with its own calculation unit says so in its price label, and the row reports
    // the units charged after rounding down, 2 instead of 2.4.
    json units = preview(cases[5].body);
    EXPECT_EQ(units["items"][0]["price_label"],
              "Preis je 0.5 Menge \u00B7 nur vollständige Einheiten");
    EXPECT_DOUBLE_EQ(units["items"][0]["calculation_unit_count"].get<double>(), 2.0);
}

// Three parts on the same records: articles beside a parameter, a unit price with more than two
// decimals, and groups that take the place of the separately posted quantities.
TEST_F(CalculateRoutes, PreviewPricesArticlesGroupsAndDescriptions) {
    const auto print = parameter("Druck", "Material", {point(10, 100), point(20, 150)});
    // The lambda runs at once, so the record can be edited and saved while info itself stays
    // const. It has no curve points and carries a text instead of a price, so in the group below
    // it must appear as a component worth 0.
    const auto info = [&] {
        auto p = parameter("Hinweis", "Info", {});
        p.parameter_role = "information";
        p.information_value = "Lieferung frei Haus";
        return save(p);
    }();
    core::CalculationProduct paper;
    // The 1000 in the name counts: the tier price of 50 is taken for 1000 sheets, so one sheet
    // costs 0.05 and 2000 sheets cost 100.00. Renaming this article would change the expected
    // amounts.
    paper.name = "Papier 1000 Blatt";
    paper.tier_prices = json::array({{{"min_quantity", 1}, {"unit_price", 50}}});
    paper = save(paper);
    core::CalculationProduct folder;
    folder.name = "Mappe";
    // 150 reaches the tier that starts at 100, so the whole quantity is priced at 1.50, which
    // gives 225.00. The first 99 pieces are not charged at 2.
    folder.tier_prices = json::array(
        {{{"min_quantity", 1}, {"unit_price", 2}}, {{"min_quantity", 100}, {"unit_price", 1.5}}});
    folder = save(folder);
    core::DescriptionParameter material;
    material.name = "Material";
    // The first request posts no field for this description, so the default must come back in the
    // answer; the grouped request posts the field empty to show the opposite.
    material.default_value = "Karton";
    material = save(material);

    const std::string P = id_text(print.id);
    json articles = preview({{"product_quantity_" + id_text(paper.id), "2000"},
                             {"product_quantity_" + id_text(folder.id), "150"},
                             {"quantity_" + P, "15"}});
    EXPECT_EQ(articles["product_totals"][id_text(paper.id)], "CHF 100.00");
    EXPECT_EQ(articles["product_unit_prices"][id_text(paper.id)], "CHF 0.05");
    EXPECT_EQ(articles["product_totals"][id_text(folder.id)], "CHF 225.00");
    EXPECT_EQ(articles["product_unit_prices"][id_text(folder.id)], "CHF 1.50");
    // Articles and parameters add up in one total: 100 + 225 + 125 = 450.
    EXPECT_EQ(articles["total_label"], "CHF 450.00");
    EXPECT_EQ(articles["description_parameters"],
              json::array({{{"id", material.id}, {"name", "Material"}, {"value", "Karton"}}}));
    // A unit price shows the places it carries, as the total beside it works it out.
    core::CalculationProduct glue;
    glue.name = "Leim";
    glue.tier_prices = json::array({{{"min_quantity", 1}, {"unit_price", 0.185}}});
    glue = save(glue);
    // 2500 × 0.185 = 462.50. A unit price rounded to 0.19 would show a figure that does not lead
    // to the total next to it, since 2500 × 0.19 is 475.
    json fine = preview({{"product_quantity_" + id_text(glue.id), "2500"}});
    EXPECT_EQ(fine["product_unit_prices"][id_text(glue.id)], "CHF 0.185");
    EXPECT_EQ(fine["product_totals"][id_text(glue.id)], "CHF 462.50");

    // Groups replace the article and parameter quantities; one parameter twice.
    const json groups = json::array(
        {{{"id", "g1"},
          {"name", "Flyer"},
          {"base_quantity", 2},
          {"items",
           json::array({{{"parameter_id", print.id}, {"instance_id", "a"}, {"quantity", 15}},
                        {{"parameter_id", print.id},
                         {"instance_id", "b"},
                         {"name", "Druck Rückseite"},
                         {"quantity", "20"},
                         {"is_duplicate", true}},
                        {{"parameter_id", info.id}, {"instance_id", "c"}}})},
          {"description_parameters",
           json::array({{{"id", 1}, {"name", "Format"}, {"value", "A5"}}})}}});
    // The groups travel as JSON text inside one field, hence the dump. The folder quantity of 150
    // goes along on purpose: it must have no effect once groups are posted.
    json grouped = preview({{"calculation_duplicates_json", groups.dump()},
                            {"product_quantity_" + id_text(folder.id), "150"},
                            {"description_parameter_" + id_text(material.id), ""}});
    // The three items of the group come back as components of a single row, not as rows of their
    // own.
    ASSERT_EQ(grouped["items"].size(), 1u);
    json& row = grouped["items"][0];
    EXPECT_EQ(row["name"], "Flyer");
    EXPECT_EQ(row["type"], "Produkt");
    EXPECT_EQ(row["is_calculation_group"], true);
    EXPECT_EQ(row["calculation_group_id"], "g1");
    // The instances cost 125 for 15 and 150 for 20, together 275. The unit price divides that by
    // the group's base quantity: 275 / 2 = 137.5.
    EXPECT_DOUBLE_EQ(row["line_total"].get<double>(), 275.0);
    EXPECT_DOUBLE_EQ(row["unit_price"].get<double>(), 137.5);
    ASSERT_EQ(row["components"].size(), 3u);
    EXPECT_EQ(row["components"][1]["name"], "Druck Rückseite");
    EXPECT_EQ(row["components"][2]["information_value"], "Lieferung frei Haus");
    EXPECT_EQ(row["components"][2]["line_total"], 0.0);
    // The parameter total sums both uses of the same parameter, while the instance totals keep
    // them apart by instance_id. Without those ids the two prints could not be told from each
    // other in the answer.
    EXPECT_EQ(grouped["parameter_totals"][P], "CHF 275.00");
    EXPECT_EQ(grouped["calculation_instance_totals"],
              json({{"a", "CHF 125.00"}, {"b", "CHF 150.00"}, {"c", "CHF 0.00"}}));
    // The ignored folder quantity still gets an entry, at zero, and adds nothing to the total of
    // 275.
    EXPECT_EQ(grouped["product_totals"][id_text(folder.id)], "CHF 0.00");
    EXPECT_EQ(grouped["total_label"], "CHF 275.00");
    // A posted empty description field yields no row, even with a default value.
    EXPECT_EQ(grouped["description_parameters"], json::array());
}

TEST_F(CalculateRoutes, PreviewRefusesWhatIsNoCalculation) {
    // The two bodies sit on either side of the limit: 1201 fields are refused and 1200 are
    // accepted, so a comparison that is off by one fails one of the two cases.
    json too_many = json::object();
    for (int i = 0; i < 1201; ++i) too_many["k" + std::to_string(i)] = i;
    json just_enough = json::object();
    for (int i = 0; i < 1200; ++i) just_enough["k" + std::to_string(i)] = i;
    // Text that cannot be parsed and JSON that is not an object get different messages. A list or
    // a string parses, yet is answered with the message for too much data even when it is tiny, as
    // [1, 2] shows.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"{", 400, "Ungültige Kalkulationsdaten"},
        {"", 400, "Ungültige Kalkulationsdaten"},
        {"[1, 2]", 400, "Zu viele Kalkulationsdaten"},
        {"\"text\"", 400, "Zu viele Kalkulationsdaten"},
        {too_many.dump(), 400, "Zu viele Kalkulationsdaten"},
        {just_enough.dump(), 200, ""},
    };
    for (const auto& [body, status, message] : cases) {
        // The trace is cut to 20 characters because two of the bodies hold over a thousand fields
        // and would bury the failure message.
        SCOPED_TRACE(body.substr(0, 20));
        // The body goes out as raw text, since a json object could not express the broken and
        // empty ones.
        auto answer = post_json("/calculate/preview", body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
        // An empty message marks the accepted case, where the status alone is checked because the
        // answer is a full preview.
        if (!message.empty()) {
            EXPECT_EQ(answer->body, message);
        }
    }
}

// Covers two separate rules: records of another user are left out without an error, and numbers
// that are not finite end in a refusal or are ignored, depending on the field.
TEST_F(CalculateRoutes, PreviewReadsOnlyTheUsersRecordsAndNeverAnswersNaN) {
    const auto own = parameter("Druck", "Material", {point(10, 100), point(20, 150)});
    // Saved for the other user. Its price of 900 would stand out in the total of 125 if the owner
    // filter were lost.
    const auto foreign = parameter("Fremd", "Material", {point(10, 900)}, other);
    core::CalculationProduct article;
    article.name = "Fremdartikel";
    article.tier_prices = json::array({{{"min_quantity", 1}, {"unit_price", 7}}});
    article = save(article, other);

    // Ids of foreign records are posted next to an own one. The request still succeeds with the
    // own row alone, and the foreign ids do not show up among the totals, not even with a zero.
    json answer = preview({{"quantity_" + id_text(foreign.id), "10"},
                           {"product_quantity_" + id_text(article.id), "3"},
                           {"quantity_" + id_text(own.id), "15"}});
    EXPECT_EQ(answer["items"].size(), 1u);
    EXPECT_FALSE(answer["parameter_totals"].contains(id_text(foreign.id)));
    EXPECT_FALSE(answer["product_totals"].contains(id_text(article.id)));
    EXPECT_EQ(answer["total_label"], "CHF 125.00");

    // A JSON number outside the finite range gets the refusal its text gets, never a
    // total of 0; outside the number fields it counts as no value.
    const std::string O = id_text(own.id);
    const std::string too_large =
        "Die Menge für «Druck» ist zu gross: höchstens 1'000'000'000'000 sind möglich.";
    const std::vector<std::pair<std::string, std::string>> non_finite = {
        {"{\"quantity_" + O + "\": NaN, \"quantity\": 15}",
         "Die Menge für «Druck» ist keine Zahl."},
        {"{\"quantity_" + O + "\": Infinity}", too_large},
        {"{\"quantity_" + O + "\": -Infinity}", too_large},
        {"{\"quantity_" + O + "\": 1e309}", too_large},
        {"{\"quantity_" + O + "\": -1e309}", too_large},
        {"{\"quantity_" + O + "\": 1e400}", too_large},
        {"{\"quantity_" + O + "\": \"Infinity\"}", "Die Menge für «Druck» ist keine Zahl."},
        {"{\"quantity_" + O + "\": 2e12}", too_large},
        {"{\"calculation_duplicates_json\": \"[{\\\"id\\\":\\\"g\\\",\\\"items\\\":[{"
         "\\\"parameter_id\\\":" +
             O + ",\\\"quantity\\\":1e309}]}]\"}",
         too_large},
    };
    // The bodies are written by hand because nlohmann::json writes NaN and infinities as null, so
    // dumping an object would lose what is tested. The same word is judged by its type: a bare
    // Infinity is a number that is too large, while "Infinity" in quotes is text that does not
    // read as a number.
    for (const auto& [body, message] : non_finite) {
        SCOPED_TRACE(body);
        auto result = post_json("/calculate/preview", body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        EXPECT_EQ(result->body, message);
    }
    // Neither field holds a quantity, so the odd value is passed over and 15 still prices at 125.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"quantity_" + O + "\": 15, \"currency\": NaN}", "CHF 125.00"},
        {"{\"quantity_" + O + "\": 15, \"recalculate_quote_id\": 1e309}", "CHF 125.00"},
    };
    for (const auto& [body, total] : cases) {
        SCOPED_TRACE(body);
        auto result = post_json("/calculate/preview", body);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        // The raw text is searched before parsing, so that a stray NaN or Infinity anywhere in the
        // answer is caught, not just one in the total.
        EXPECT_EQ(result->body.find("NaN"), std::string::npos);
        EXPECT_EQ(result->body.find("Infinity"), std::string::npos);
        EXPECT_EQ(json::parse(result->body)["total_label"], total);
    }
    // What was typed into a field and does not read as a number is refused, never 0.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"{\"quantity_" + O + "\": \"nan\", \"quantity\": 15}",
         "Die Menge für «Druck» ist keine Zahl."},
        {"{\"quantity_" + O + "\": \"1e3\"}", "Die Menge für «Druck» ist keine Zahl."},
        {"{\"quantity_" + O +
             "\": 15, \"global_adjustment_kind\": \"surcharge\", "
             "\"global_adjustment_value\": \"1e308\"}",
         "Der Rabatt oder Zuschlag ist keine Zahl."},
        {"{\"quantity_" + O +
             "\": 15, \"global_adjustment_kind\": \"surcharge\", "
             "\"global_adjustment_value\": 1e308}",
         "Der Rabatt oder Zuschlag ist zu gross: höchstens 1'000'000'000'000 sind möglich."},
    };
    // Exponents are accepted in JSON numbers but not in text: "1e3" is refused as no number
    // although its value would be small. The surcharge shows the same split, since "1e308" is no
    // number and a bare 1e308 is too large. In the first case the valid plain quantity beside the
    // bad field must not step in for it.
    for (const auto& [body, message] : refused) {
        SCOPED_TRACE(body);
        auto result = post_json("/calculate/preview", body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        EXPECT_EQ(result->body, message);
    }
}

// One rule for every quantity: up to the limit it prices, beyond it the calculation is
// refused with a message (never a row at price 0 or at the wrong tier); negative,
// unreadable and empty quantities price nothing.
TEST_F(CalculateRoutes, QuantitiesBeyondTheLimitAreRefusedNeverHalfPriced) {
    // Past its last point the curve stays flat at 150, so a quantity of exactly 1e12 still has a
    // known price, and the unit price becomes 150 / 1e12 = 150e-12.
    const auto print = parameter("Druck", "Material", {point(10, 100), point(20, 150)});
    core::CalculationProduct folder;
    folder.name = "Mappe";
    // Here the amount grows with the quantity, so the limit can be hit by the price while the
    // quantity is still allowed: 250'000'000'000 × 4 is exactly 1e12 and passes.
    folder.tier_prices = json::array(
        {{{"min_quantity", 1}, {"unit_price", 5}}, {{"min_quantity", 100}, {"unit_price", 4}}});
    folder = save(folder);
    auto hours = parameter("Montage", "Arbeitszeit", {point(1, 80)});
    hours.formula_type = "time";
    hours = save(hours);
    // The common ending of the refusals; the cases put the name of the field or amount in front of
    // it.
    const std::string limit = " ist zu gross: höchstens 1'000'000'000'000 sind möglich.";

    // Each case posts a single field. A filled refusal decides the outcome alone and leaves the
    // two numbers unused.
    struct Case {
        std::string key;
        json value;
        std::string refusal;  // empty: priced
        double line_total;    // of the one row, 0 for no row
        double unit_price;
    };
    const std::string P = "quantity_" + id_text(print.id);
    const std::string A = "product_quantity_" + id_text(folder.id);
    const std::string H = "formula_" + id_text(hours.id) + "_hours";
    // The limit applies to the size of a number, whatever its sign: -5 prices nothing and is
    // accepted, while -1e14 is refused. The value 1000000000000.004 lies just above the limit and
    // must not be rounded down onto it. Text and JSON numbers of the same value are paired because
    // they are read differently, as "2e12" and 1e14 show.
    const std::vector<Case> cases = {
        {P, "1'000'000'000'000", "", 150.0, 150e-12},
        {P, 1e12, "", 150.0, 150e-12},
        {P, "1000000000000.004", "Die Menge für «Druck»" + limit, 0, 0},
        {P, "100000000000000", "Die Menge für «Druck»" + limit, 0, 0},
        {P, 1e14, "Die Menge für «Druck»" + limit, 0, 0},
        {P, "2e12", "Die Menge für «Druck» ist keine Zahl.", 0, 0},
        {P, "-5", "", 0, 0},
        {P, "0", "", 0, 0},
        {P, "0,00", "", 0, 0},
        {P, -1e14, "Die Menge für «Druck»" + limit, 0, 0},
        {P, "nan", "Die Menge für «Druck» ist keine Zahl.", 0, 0},
        {P, "abc", "Die Menge für «Druck» ist keine Zahl.", 0, 0},
        {P, "", "", 0, 0},
        // At the limit the quantity reads; its 4e12 is beyond what is held to the cent.
        {A, "1000000000000", "Der Betrag für «Mappe»" + limit, 0, 0},
        {A, 1e12, "Der Betrag für «Mappe»" + limit, 0, 0},
        {A, "250'000'000'000", "", 1e12, 4.0},
        {A, "100000000000000", "Die Menge für «Mappe»" + limit, 0, 0},
        {A, 1e14, "Die Menge für «Mappe»" + limit, 0, 0},
        {A, "-5", "", 0, 0},
        {A, "0", "", 0, 0},
        {A, "nan", "Die Menge für «Mappe» ist keine Zahl.", 0, 0},
        {A, "", "", 0, 0},
        {H, "100000000000000", "Die Angabe «Stunden» für «Montage»" + limit, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value.dump());
        json body = {{c.key, c.value}};
        // The hours are an input of the formula and not a quantity, so the parameter's own
        // quantity is sent with them. The refusal then has to name the field «Stunden», not the
        // quantity.
        if (c.key == H) body["quantity_" + id_text(hours.id)] = "1";
        auto answer = post_json("/calculate/preview", body.dump());
        ASSERT_TRUE(answer);
        if (!c.refusal.empty()) {
            EXPECT_EQ(answer->status, 400);
            EXPECT_EQ(answer->body, c.refusal);
            continue;
        }
        ASSERT_EQ(answer->status, 200) << answer->body;
        const json result = json::parse(answer->body);
        // An expected total of 0 means that there is no row at all; a row showing a price of 0
        // would fail here.
        if (c.line_total == 0) {
            EXPECT_EQ(result["items"].size(), 0u) << result["items"].dump();
            continue;
        }
        ASSERT_EQ(result["items"].size(), 1u);
        EXPECT_DOUBLE_EQ(result["items"][0]["line_total"].get<double>(), c.line_total);
        // The unit price is compared unrounded. At 150e-12 any rounding to cents would turn it
        // into 0.
        EXPECT_DOUBLE_EQ(result["items"][0]["unit_price"].get<double>(), c.unit_price);
    }

    // A formula's inputs may each lie within the limit while their product does not: the
    // quantity it gives is refused like a typed one, never priced as 0 (at half a
    // centime, the amount at the limit is held to the cent).
    auto copies = parameter("Auflage", "Material", {point(1, 0.5)});
    // The quantity is base times multiplier: 1'000'000 × 1'000'000 lands exactly on the limit and
    // prices, while a multiplier of 1'000'001 gives 1'000'001'000'000 and is refused. The message
    // names the resulting quantity, as neither input is too large by itself.
    copies.formula_type = "multiplier";
    copies = save(copies);
    const std::string C = id_text(copies.id);
    for (const auto& [multiplier, refused] : std::vector<std::pair<std::string, bool>>{
             {"1'000'000", false}, {"1'000'001", true}, {"10000000", true}}) {
        SCOPED_TRACE(multiplier);
        const json body = {{"quantity_" + C, "1"},
                           {"formula_" + C + "_base", "1000000"},
                           {"formula_" + C + "_multiplier", multiplier}};
        auto answer = post_json("/calculate/preview", body.dump());
        ASSERT_TRUE(answer);
        if (refused) {
            EXPECT_EQ(answer->status, 400);
            EXPECT_EQ(answer->body, "Die Menge für «Auflage»" + limit);
        } else {
            ASSERT_EQ(answer->status, 200) << answer->body;
            ASSERT_EQ(json::parse(answer->body)["items"].size(), 1u);
            EXPECT_GT(json::parse(answer->body)["total"].get<double>(), 0.0);
        }
    }

    // The page marks the field and still shows; quote creation refuses the same.
    auto page = get("/calculate?" + P + "=100000000000000");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Die Menge für «Druck» ist zu gross"), std::string::npos)
        << page->body;
    auto client = server.same_origin_client();
    auto quote = client.Post("/quotes", cookie(), "customer=Muster&" + A + "=100000000000000",
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->status, 400);
    EXPECT_NE(quote->body.find("Die Menge für «Mappe» ist zu gross"), std::string::npos)
        << quote->body;
    // Checked in the database, because a 400 alone would not prove that no quote was written
    // before the refusal.
    core::DbSession session = server.db();
    EXPECT_TRUE(core::find_records<core::Quote>(session, "owner_id = :o", {{"o", owner}}).empty());
}

// The preview reads only the parameters it is given; the page lists its parameters
// without their curves and reads the curves of the priced ones alone.
TEST_F(CalculateRoutes, PreviewAndPageReadOnlyTheCurvesTheyPrice) {
    // The foreign parameters push up the ids. The checks below look at the numbers bound in
    // queries, where a user id equal to a parameter id would pass for a read of that parameter;
    // the assertion on listed.id guards against this for the other user.
    for (int i = 0; i < 3; ++i) parameter("Fremd " + std::to_string(i), "Material", {}, other);
    const auto priced = parameter("Gesucht", "Material", {point(10, 100), point(20, 150)});
    const auto listed = parameter("Daneben", "Material", {point(10, 70)});
    ASSERT_GT(listed.id, other);
    const std::string quantity = "quantity_" + id_text(priced.id);

    // Created after the records are saved, so that the checks rest on what the preview does and
    // not on the setup.
    RecordReads reads;
    const json result = preview({{quantity, "15"}});
    ASSERT_EQ(result["items"].size(), 1u);
    EXPECT_DOUBLE_EQ(result["items"][0]["line_total"].get<double>(), 125.0);
    // The name stands for the parameter record and x for its curve points. For the parameter that
    // was not posted, the preview must query neither of them.
    EXPECT_TRUE(reads.numbers_bound_with("name_encrypted").contains(priced.id));
    EXPECT_FALSE(reads.numbers_bound_with("name_encrypted").contains(listed.id));
    EXPECT_TRUE(reads.numbers_bound_with("x_encrypted").contains(priced.id));
    EXPECT_FALSE(reads.numbers_bound_with("x_encrypted").contains(listed.id));

    // Forgets the preview's queries. Without this the curve of the priced parameter would already
    // count as read, and the page could pass without reading it.
    reads.clear();
    auto page = get("/calculate?" + quantity + "=15");
    ASSERT_EQ(page->status, 200) << page->body;
    // The unpriced parameter must be listed on the page, so its record is needed there; the last
    // check shows that its curve is still left unread.
    EXPECT_NE(page->body.find("data-parameter-id=\"" + id_text(listed.id) + "\""),
              std::string::npos);
    EXPECT_NE(page->body.find("CHF 125.00"), std::string::npos);
    EXPECT_TRUE(reads.numbers_bound_with("x_encrypted").contains(priced.id));
    EXPECT_FALSE(reads.numbers_bound_with("x_encrypted").contains(listed.id));
}

// Inside groups and through an article's links the same limit holds: the whole
// calculation is refused rather than one part priced as 0.
TEST_F(CalculateRoutes, QuantitiesInGroupsAndComponentsBeyondTheLimitAreRefused) {
    const auto print = parameter("Druck", "Material", {point(10, 100), point(20, 150)});
    core::CalculationProduct kit;
    kit.name = "Set";
    // The article has no tier prices of its own; its price comes from the linked parameters, which
    // is why the refusals below can name «Druck» although a quantity of «Set» was posted.
    kit.price_source = "parameters";
    // Saved twice: the first save gives the article the id that the link has to carry, the second
    // stores the link.
    kit = save(kit);
    core::CalculationProductParameter link;
    link.product_id = kit.id;
    link.parameter_id = print.id;
    // Each set needs 1000 of the parameter, so the component reaches the limit long before the
    // article does: 1e9 × 1000 = 1e12.
    link.quantity_factor = 1000;
    kit.parameter_links.push_back(link);
    kit = save(kit);
    // Read from the saved record, because the name of the posted factor field contains the id of
    // the link as well as that of the article.
    const auto link_id = kit.parameter_links.at(0).id;
    const std::string limit = " ist zu gross: höchstens 1'000'000'000'000 sind möglich.";
    const std::string K = "product_quantity_" + id_text(kit.id);
    const std::string F = "product_component_factor_" + id_text(kit.id) + "_" + id_text(link_id);
    // Builds the text of a single group. The product_fields use the same keys as the top level of
    // a request, so K and F serve for both.
    auto group_of = [&](json items, json fields) {
        return json::array({{{"id", "g1"},
                             {"name", "Gruppe"},
                             {"items", std::move(items)},
                             {"product_fields", std::move(fields)}}})
            .dump();
    };
    // Takes a json value so that the cases can pass the quantity as a number or as text.
    auto instance = [&](json quantity) {
        return json::array({{{"parameter_id", print.id}, {"quantity", std::move(quantity)}}});
    };

    struct Case {
        std::string what;
        json body;
        std::string refusal;  // empty: priced
        double total;
    };
    const std::vector<Case> cases = {
        // 1e9 sets need 1e12 of the parameter (its flat last price): still priced; one more
        // set is too many.
        {"component at the limit", {{K, "1000000000"}}, "", 150.0},
        {"component beyond", {{K, "1000000001"}}, "Die Menge für «Druck»" + limit, 0},
        {"posted factor beyond",
         {{K, "1"}, {F, "2000000000000"}},
         "Der Mengenfaktor für «Set»" + limit,
         0},
        {"group instance at the limit",
         {{"calculation_duplicates_json", group_of(instance(1e12), json::object())}},
         "",
         150.0},
        {"group instance beyond",
         {{"calculation_duplicates_json", group_of(instance("100000000000000"), json::object())}},
         "Die Menge für «Druck»" + limit,
         0},
        {"group article beyond",
         {{"calculation_duplicates_json", group_of(json::array(), {{K, "100000000000000"}})}},
         "Die Menge für «Set»" + limit,
         0},
        {"group component beyond",
         {{"calculation_duplicates_json", group_of(json::array(), {{K, "2000000000"}})}},
         "Die Menge für «Druck»" + limit,
         0},
        {"group factor beyond",
         {{"calculation_duplicates_json",
           group_of(json::array(), {{K, "1"}, {F, "10000000000000"}})}},
         "Der Mengenfaktor für «Set»" + limit,
         0},
    };
    // A posted factor takes the place of the stored 1000 and is checked by itself: with one set, a
    // factor of 2e12 is reported as the factor of «Set». With the stored factor, 2e9 sets in a
    // group need 2e12 of «Druck», so there the parameter is named.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = post_json("/calculate/preview", c.body.dump());
        ASSERT_TRUE(answer);
        if (!c.refusal.empty()) {
            EXPECT_EQ(answer->status, 400);
            EXPECT_EQ(answer->body, c.refusal);
            continue;
        }
        ASSERT_EQ(answer->status, 200) << answer->body;
        EXPECT_DOUBLE_EQ(json::parse(answer->body)["total"].get<double>(), c.total);
    }

    // Quote creation refuses the same and stores nothing.
    auto client = server.same_origin_client();
    // One set over the limit: 1'000'000'001 × 1000 = 1'000'000'001'000. The article quantity
    // itself is allowed, so the refusal has to come from working out the component.
    auto quote = client.Post("/quotes", cookie(), "customer=Muster&" + K + "=1000000001",
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->status, 400);
    EXPECT_NE(quote->body.find("Die Menge für «Druck» ist zu gross"), std::string::npos)
        << quote->body;
    core::DbSession session = server.db();
    EXPECT_TRUE(core::find_records<core::Quote>(session, "owner_id = :o", {{"o", owner}}).empty());
}

// The preview stores nothing, so it reads while another request holds SQLite's write lock,
// where a writing session would wait for the lock to go.
TEST_F(CalculateRoutes, PreviewReadsBesideAWriterWhileAStoringPostWaits) {
    const auto paper = parameter("Papier", "Material", {point(1, 2), point(100, 200)});
    core::DbSession writer = server.backend().engine->session(core::Intent::write);
    // Writes each name back unchanged. The statement is there to hold the write lock in an open
    // transaction, without altering data the requests rely on.
    writer.execute("UPDATE zavovez_users SET username = username WHERE id = :id", {{"id", owner}});

    auto client = server.same_origin_client();
    // Bounds the wait: if the preview needed the write lock, which this test holds until its end,
    // the request would time out and the test would fail instead of hanging.
    client.set_read_timeout(5);
    auto answer =
        client.Post("/calculate/preview", cookie(),
                    json{{"quantity_" + id_text(paper.id), "10"}}.dump(), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(json::parse(answer->body)["items"].size(), 1u);

    // A POST that stores waits for the lock (here longer than the client does).
    auto impatient = server.same_origin_client();
    impatient.set_read_timeout(1);
    // No response at all is expected here. The client gives up after one second while the server
    // is still waiting for the lock, so an error status would fail this check too.
    EXPECT_FALSE(impatient.Post("/calculate/products", cookie(),
                                json{{"name", "Flyer"}, {"items", json::array()}}.dump(),
                                "application/json"));
    // The lock has to be held up to this point, or the POST above could get through and answer.
    // Rolling back lets the request that may still be waiting in the server go on.
    writer.rollback();
}

}  // namespace
}  // namespace zelmo::calculation::testing
