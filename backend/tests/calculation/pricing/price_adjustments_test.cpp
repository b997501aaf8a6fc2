#include "app/calculation/pricing/price_adjustments.h"

#include <gtest/gtest.h>

namespace zelmo::calculation {
namespace {

using json = nlohmann::ordered_json;

json rows_of(std::initializer_list<double> totals) {
    json rows = json::array();
    long long id = 1;
    for (double total : totals) rows.push_back({{"parameter_id", id++}, {"line_total", total}});
    return rows;
}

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
        EXPECT_EQ(
            adjustment_label(c.global.kind, c.global.mode, c.global.value, result.global_amount),
            c.label);
    }
}

TEST(PriceAdjustments, RowKeysAndFlooring) {
    json rows = rows_of({100, 50});
    rows.push_back({{"item_kind", "article"}, {"parameter_id", 0}, {"line_total", 20.0}});
    const std::map<long long, PriceAdjustment> row_adjustments{{1, {"discount", "amount", 150}},
                                                               {0, {"surcharge", "percent", 50}}};
    const auto result = apply_price_adjustments(rows, row_adjustments, {});
    const auto& first = result.rows[0];
    std::vector<std::string> keys;
    for (const auto& item : first.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"parameter_id", "line_total", "base_line_total",
                                        "adjustment_kind", "adjustment_mode", "adjustment_value",
                                        "adjustment_amount", "adjustment_label"}));
    EXPECT_EQ(first["line_total"], 0.0);            // floored
    EXPECT_EQ(first["adjustment_amount"], -150.0);  // keeps its full amount
    EXPECT_EQ(first["adjustment_label"], "Rabatt CHF 150.00");
    const auto& plain = result.rows[1];
    EXPECT_EQ(plain["adjustment_kind"], "none");
    EXPECT_EQ(plain["adjustment_mode"], "percent");
    EXPECT_EQ(plain["adjustment_amount"], 0.0);
    EXPECT_EQ(plain["adjustment_label"], "");
    EXPECT_EQ(plain["base_line_total"], plain["line_total"]);
    EXPECT_EQ(result.rows[2]["line_total"], 30.0);  // id 0 rows take the entry for 0
    EXPECT_EQ(result.subtotal, 80.0);

    // A second pass starts from the adjusted totals.
    const auto again = apply_price_adjustments(result.rows, row_adjustments, {});
    EXPECT_EQ(again.rows[2]["base_line_total"], 30.0);
    EXPECT_EQ(again.rows[2]["line_total"], 45.0);
}

TEST(PriceAdjustments, ReadsTheGlobalAdjustmentFromAForm) {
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

}  // namespace
}  // namespace zelmo::calculation
