/*
 * Checks how quote rows, held as ordered JSON, take discounts and surcharges. The path under test
 * runs from the rows through a row adjustment looked up by parameter_id, then the subtotal, then
 * the global adjustment, to the total. Amounts are signed, negative for a discount, and both a row
 * and the total are floored at zero. Amounts above the cap end the calculation with a
 * CalculationInputError, whose text the refusal helper turns into a comparable string. The
 * cent-exact tests work out their expected sums in integer cents, independently of the
 * floating-point code they check.
 */
#include "app/calculation/pricing/price_adjustments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/values/formatters.h"

namespace zelmo::calculation {
namespace {

using json = nlohmann::ordered_json;

// Ids count up from 1 in the order of the totals, so a row adjustment keyed 1 meets the first
// total.
json rows_of(std::initializer_list<double> totals) {
    json rows = json::array();
    long long id = 1;
    for (double total : totals) rows.push_back({{"parameter_id", id++}, {"line_total", total}});
    return rows;
}

// Case and surrounding spaces do not matter. An unknown or absent kind becomes "none", so nothing
// is adjusted, while an unknown mode such as "fixed" becomes "percent".
TEST(PriceAdjustments, NormalisesKindAndMode) {
    EXPECT_EQ(adjustment_kind("Discount "), "discount");
    EXPECT_EQ(adjustment_kind("rabatt"), "none");
    EXPECT_EQ(adjustment_kind(std::nullopt), "none");
    EXPECT_EQ(adjustment_mode("fixed"), "percent");
    EXPECT_EQ(adjustment_mode(" AMOUNT"), "amount");
}

TEST(PriceAdjustments, GlobalAdjustmentOverRows) {
    struct Case {
        PriceAdjustment global;
        std::initializer_list<double> totals;
        double subtotal, amount, total;
        const char* label;
    };
    // The amount keeps its full size even when the total is floored: 200 off 150 gives -200 and a
    // total of 0, not -50. A percentage is taken of the subtotal, so 12.5 % of 80 adds 10. When
    // the amount comes out as zero, as with 10 % of an empty subtotal, the label is empty too.
    const Case cases[] = {
        {{"discount", "percent", 10}, {100, 50}, 150, -15, 135, "Rabatt 10.00 %"},
        {{"discount", "amount", 200}, {100, 50}, 150, -200, 0, "Rabatt CHF 200.00"},
        {{"surcharge", "percent", 12.5}, {80}, 80, 10, 90, "Zuschlag 12.50 %"},
        {{"surcharge", "amount", 1250}, {10}, 10, 1250, 1260, "Zuschlag CHF 1'250.00"},
        {{"surcharge", "percent", 10}, {0}, 0, 0, 0, ""},
        {{"none", "percent", 10}, {40}, 40, 0, 40, ""},
    };
    for (const auto& c : cases) {
        const auto result = apply_price_adjustments(rows_of(c.totals), {}, c.global);
        EXPECT_EQ(result.subtotal, c.subtotal);
        EXPECT_EQ(result.global_amount, c.amount);
        EXPECT_EQ(result.total, c.total);
        // The label takes the computed amount besides the typed value, because a surcharge of 10 %
        // on nothing must show no text.
        EXPECT_EQ(
            adjustment_label(c.global.kind, c.global.mode, c.global.value, result.global_amount),
            c.label);
    }
}

TEST(PriceAdjustments, RowKeysAndFlooring) {
    json rows = rows_of({100, 50});
    // A row for an article carries parameter_id 0, so it is matched by the entry for 0 below: 20
    // plus 50 % makes 30.
    rows.push_back({{"item_kind", "article"}, {"parameter_id", 0}, {"line_total", 20.0}});
    const std::map<long long, PriceAdjustment> row_adjustments{{1, {"discount", "amount", 150}},
                                                               {0, {"surcharge", "percent", 50}}};
    const auto result = apply_price_adjustments(rows, row_adjustments, {});
    const auto& first = result.rows[0];
    std::vector<std::string> keys;
    // The JSON type keeps insertion order, so this pins the order of the keys: line_total is
    // overwritten in its old place, and the new keys follow the existing ones, with the former
    // total in base_line_total.
    for (const auto& item : first.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"parameter_id", "line_total", "base_line_total",
                                        "adjustment_kind", "adjustment_mode", "adjustment_value",
                                        "adjustment_amount", "adjustment_label"}));
    EXPECT_EQ(first["line_total"], 0.0);            // floored
    EXPECT_EQ(first["adjustment_amount"], -150.0);  // keeps its full amount
    EXPECT_EQ(first["adjustment_label"], "Rabatt CHF 150.00");
    // Row 2 has no entry in the map, yet it gets the same keys with neutral values, so readers
    // need not test whether they exist.
    const auto& plain = result.rows[1];
    EXPECT_EQ(plain["adjustment_kind"], "none");
    EXPECT_EQ(plain["adjustment_mode"], "percent");
    EXPECT_EQ(plain["adjustment_amount"], 0.0);
    EXPECT_EQ(plain["adjustment_label"], "");
    EXPECT_EQ(plain["base_line_total"], plain["line_total"]);
    EXPECT_EQ(result.rows[2]["line_total"], 30.0);  // id 0 rows take the entry for 0
    // The subtotal adds the floored totals, 0 + 50 + 30. With the unfloored first row, 100 - 150,
    // it would be 30.
    EXPECT_EQ(result.subtotal, 80.0);

    // A second pass starts from the adjusted totals.
    const auto again = apply_price_adjustments(result.rows, row_adjustments, {});
    // Adjustments compound: 20 became 30 in the first pass and becomes 45 here. To apply an
    // adjustment once, pass the rows as they were before it.
    EXPECT_EQ(again.rows[2]["base_line_total"], 30.0);
    EXPECT_EQ(again.rows[2]["line_total"], 45.0);
}

TEST(PriceAdjustments, ReadsTheGlobalAdjustmentFromAForm) {
    // A decimal comma and outer spaces are read, but a grouping apostrophe, a negative number,
    // infinity and empty text each give 0 without an exception. The kind and mode are still taken
    // from the form in those cases.
    const std::pair<const char*, double> values[] = {{"7,5", 7.5}, {"1'000", 0}, {"-5", 0},
                                                     {" 12 ", 12}, {"inf", 0},   {"", 0}};
    for (const auto& [text, expected] : values) {
        const json form{{"global_adjustment_kind", "Surcharge"},
                        {"global_adjustment_mode", "amount"},
                        {"global_adjustment_value", text}};
        const auto adjustment = global_adjustment_from_source(form);
        EXPECT_EQ(adjustment.kind, "surcharge");
        EXPECT_EQ(adjustment.mode, "amount");
        EXPECT_EQ(adjustment.value, expected) << text;
    }
    const auto empty = global_adjustment_from_source(json::object());
    EXPECT_EQ(empty.kind, "none");
    EXPECT_EQ(empty.mode, "percent");
}

// The message of the refusal, or "" when the rows price.
std::string refusal(const json& rows, const PriceAdjustment& global = {},
                    const std::map<long long, PriceAdjustment>& row_adjustments = {}) {
    // CalculationInputError is the one exception caught, so another type thrown by the pricing
    // code fails the test instead of passing for a refusal.
    try {
        apply_price_adjustments(rows, row_adjustments, global);
        return "";
    } catch (const CalculationInputError& refused) {
        return refused.what();
    }
}

// The components key is left out unless an array is given, so plain rows look like rows without
// components and not like rows with a null list.
json named(const char* name, double total, json components = nullptr) {
    json row = {{"parameter_id", 0}, {"name", name}, {"line_total", total}};
    if (!components.is_null()) row["components"] = std::move(components);
    return row;
}

// Up to 1e12 an amount is held to the cent; beyond it every amount (a line, an article's
// component, a row or the global adjustment, the subtotal, the total) is refused by name,
// on both sides of the cap and at every magnitude up to the product of two capped values.
TEST(PriceAdjustments, AmountsBeyondTheCapAreRefusedByPosition) {
    // Near 1e12 neighbouring doubles lie about 0.0001 apart, so cap + 0.01 is a distinct value and
    // the one-cent step over the limit can be tested.
    const double cap = MAX_CALCULATION_VALUE;
    const std::string beyond = " ist zu gross: höchstens 1'000'000'000'000 sind möglich.";
    // The last value is about 999999999999 squared, the size that a price and a quantity just
    // below the cap reach together.
    for (const double over : {cap + 0.01, 1.5e12, 1e15, 9.99999999998e23}) {
        SCOPED_TRACE(over);
        struct Case {
            const char* what;
            json rows;
            PriceAdjustment global;
            std::map<long long, PriceAdjustment> row_adjustments;
            std::string message;
        };
        // Each message must name the offending place, not the first row: "Flyer" comes second
        // here, and the component is named along with its article. For the row surcharge the
        // message depends on what exceeds the cap first. With 1.5e12 the surcharge is 5e11 + 1,
        // which is allowed, and the row's new total is refused; with 1e15 the surcharge itself is
        // refused. The global discount is refused although flooring would bring the total to 0.
        const std::vector<Case> cases = {
            {"a line",
             json::array({named("Plakat", 10), named("Flyer", over)}),
             {},
             {},
             "Der Betrag für «Flyer»" + beyond},
            {"a line without a name",
             json::array({{{"parameter_id", 3}, {"line_total", over}}}),
             {},
             {},
             "Der Betrag für «ohne Namen»" + beyond},
            {"a component of an article",
             json::array({named("Set", 5, json::array({named("Falzen", over)}))}),
             {},
             {},
             "Der Betrag für «Falzen» in «Set»" + beyond},
            {"a row's surcharge",
             json::array({{{"parameter_id", 4}, {"name", "Montage"}, {"line_total", cap}}}),
             {},
             {{4, {"surcharge", "amount", over - cap + 1}}},
             over - cap + 1 > cap ? "Der Rabatt oder Zuschlag für «Montage»" + beyond
                                  : "Der Betrag für «Montage»" + beyond},
            {"the global surcharge",
             json::array({named("A", 1)}),
             {"surcharge", "amount", over},
             {},
             "Der Rabatt oder Zuschlag auf das Total" + beyond},
            {"the global discount",
             json::array({named("A", cap)}),
             {"discount", "percent", over},
             {},
             "Der Rabatt oder Zuschlag auf das Total" + beyond},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(refusal(c.rows, c.global, c.row_adjustments), c.message);
        }
    }
    // At the cap and a cent below it, everything prices; rows each within it refuse by their
    // subtotal, and a total just above it refuses.
    EXPECT_EQ(refusal(json::array({named("A", cap), named("B", 0.01)})),
              "Die Zwischensumme" + beyond);
    // The limit is inclusive: exactly 1e12 still prices, whether as a single line or as the sum in
    // the next check.
    EXPECT_EQ(refusal(json::array({named("A", cap)})), "");
    EXPECT_EQ(refusal(json::array({named("A", cap - 0.01), named("B", 0.01)})), "");
    EXPECT_EQ(refusal(json::array({named("A", cap)}), {"discount", "percent", 100}), "");
    // Both the subtotal, cap - 1, and the surcharge of 2 are allowed, so the refusal has to come
    // from the check of the total, cap + 1.
    EXPECT_EQ(refusal(json::array({named("A", cap - 1)}), {"surcharge", "amount", 2}),
              "Das Total" + beyond);
}

// The print shop's case: a tier price and a quantity each at the typed cap make a line
// total no double holds to the cent; it is refused, naming the article, not stored rounded.
TEST(PriceAdjustments, ATierPriceTimesAQuantityBeyondTheCapIsRefused) {
    core::CalculationProduct article;
    article.id = 7;
    article.name = "Grossauflage";
    article.tier_prices = json::array({{{"min_quantity", 1.0}, {"unit_price", 999999999999.0}}});
    for (const auto& [quantity, refused] :
         std::vector<std::pair<double, bool>>{{999999999999.0, true}, {1.0, false}, {2.0, true}}) {
        SCOPED_TRACE(quantity);
        // The quote rows are built outside the refusal helper, so pricing itself must hand on the
        // oversized line total. Quantity 2 gives 1'999'999'999'998 and is refused, while quantity
        // 1 stays one franc below the cap.
        const json rows =
            product_quote_items(std::vector{article}, {{article.id, quantity}}, {}, {}, {});
        EXPECT_EQ(refusal(rows), refused ? "Der Betrag für «Grossauflage» ist zu gross: höchstens "
                                           "1'000'000'000'000 sind möglich."
                                         : "");
    }
}

// The money text of whole cents: "CHF 992'108'017'888.00".
std::string money_of_cents(std::int64_t cents) {
    const bool negative = cents < 0;
    // The sign is removed first, so that the grouping below counts digits only.
    if (negative) cents = -cents;
    const std::string whole = std::to_string(cents / 100);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A separator goes in where the digits still to come are a multiple of three: for "1250"
        // that is before the 2, which gives 1'250.
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '\'';
        grouped += whole[i];
    }
    const std::int64_t rest = cents % 100;
    return std::string("CHF ") + (negative ? "-" : "") + grouped + "." + (rest < 10 ? "0" : "") +
           std::to_string(rest);
}

// Many rows near the limit add up to the cent: the subtotal and the total are the exact
// sums of the rows (and of the global amount), for any number of rows in the range.
TEST(PriceAdjustments, ManyRowsAddUpToTheCent) {
    struct Case {
        int rows;
        std::int64_t cents;  // every row
        const char* subtotal;
    };
    // 200 times 4'960'540'089.44 is exactly 992'108'017'888.00. Such a row value has no exact
    // binary form, so plain adding could gather the error of each row.
    for (const Case& c : {Case{200, 496054008944, "CHF 992'108'017'888.00"},
                          Case{500, 197480918169, "CHF 987'404'590'845.00"}}) {
        json rows = json::array();
        for (int i = 0; i < c.rows; ++i)
            rows.push_back({{"parameter_id", i + 1}, {"line_total", c.cents / 100.0}});
        const AdjustedRows adjusted = apply_price_adjustments(rows, {}, {});
        EXPECT_EQ(core::format_money(adjusted.subtotal), c.subtotal);
        EXPECT_EQ(core::format_money(adjusted.total), c.subtotal);
    }

    // A fixed seed gives the same sets in each run, so a failure can be repeated.
    std::mt19937_64 random(992108017888);
    for (int set = 0; set < 200; ++set) {
        const int count = 1 + static_cast<int>(random() % 600);
        const std::int64_t limit = 100'000'000'000'000 / count;  // cents: the sum stays at 1e12
        json rows = json::array();
        std::int64_t subtotal = 0;
        for (int i = 0; i < count; ++i) {
            const std::int64_t cents = static_cast<std::int64_t>(random() % limit);
            // The integer sum is exact and serves as the reference for the result in doubles.
            subtotal += cents;
            rows.push_back({{"parameter_id", i + 1}, {"line_total", cents / 100.0}});
        }
        // A discount of a fixed amount in cents below the subtotal.
        const std::int64_t discount =
            subtotal > 0 ? static_cast<std::int64_t>(random() % subtotal) : 0;
        // The discount stays below the subtotal, so flooring never hides a wrong difference. An
        // empty subtotal takes a discount of 0, as the remainder by zero is undefined.
        const PriceAdjustment global{"discount", "amount", discount / 100.0};
        const AdjustedRows adjusted = apply_price_adjustments(rows, {}, global);
        SCOPED_TRACE(std::to_string(count) + " rows");
        EXPECT_EQ(core::format_money(adjusted.subtotal), money_of_cents(subtotal));
        // Stricter than the text above: the result must be the very double that the exact cents
        // divided by 100 give, not merely one that prints alike.
        EXPECT_EQ(adjusted.subtotal, subtotal / 100.0);
        EXPECT_EQ(core::format_money(adjusted.total), money_of_cents(subtotal - discount));
        EXPECT_EQ(adjusted.total, (subtotal - discount) / 100.0);
    }
}

// A position's rows add up to its line total to the cent.
TEST(PriceAdjustments, APositionsRowsAddUpToTheCent) {
    // The same amounts as in the 200-row case above, now added up as the components of one
    // position.
    json components = json::array();
    for (int i = 0; i < 200; ++i) components.push_back({{"line_total", 4960540089.44}});
    const json row = calculation_one_off_quote_item("Jahresbericht", 1, components);
    EXPECT_EQ(row["line_total"].get<double>(), 992108017888.0);
}

}  // namespace
}  // namespace zelmo::calculation
