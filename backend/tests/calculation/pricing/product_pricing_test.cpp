/*
 * Checks how articles are priced, either from quantity tiers or from the parameters linked to
 * them, and how calculation positions become quote rows. For linked parameters, each link's factor
 * is scaled by the ordered quantity over the article's base quantity, and the scaled quantity is
 * priced on the parameter's curve; the resulting component rows add up to the article's total. The
 * fixtures feed both paths, so that product_quote_items can be given the two kinds side by side.
 */
#include "app/calculation/pricing/product_pricing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calculation/pricing/test_records.h"

namespace zelmo::calculation {
namespace {

using json = nlohmann::ordered_json;
using testing::make_parameter;

core::CalculationProduct tier_article(const std::string& unit = "Stück") {
    core::CalculationProduct article;
    article.id = 11;
    article.name = "Flyer";
    article.unit_label = unit;
    // The higher tier comes first, so the tests also show that the choice does not rely on
    // ascending order.
    article.tier_prices = json::array({{{"min_quantity", 100.0}, {"unit_price", 4.0}},
                                       {{"min_quantity", 1.0}, {"unit_price", 5.0}}});
    return article;
}

TEST(ArticlePricing, TierChoice) {
    const auto article = tier_article();
    // A tier applies from its minimum on, so exactly 100 takes the tier for 100. A quantity below
    // the smallest minimum, 0.5, falls back to the lowest tier instead of having no price.
    const std::pair<double, double> cases[] = {{50, 1}, {100, 100}, {0.5, 1}, {1000, 100}};
    for (const auto& [quantity, min] : cases) {
        EXPECT_EQ(product_tier_price(article, quantity)["min_quantity"], min) << quantity;
    }
    // An article without tiers is priced at zero and still returns the complete result, with no
    // exception.
    core::CalculationProduct empty;
    const auto price = product_unit_price(empty, 10, {});
    EXPECT_EQ(price["line_total"], 0.0);
    EXPECT_EQ(price["tier_min_quantity"], 0.0);
    EXPECT_EQ(price["price_label"], "Staffelpreis");
}

TEST(ArticlePricing, PriceUnitFactorTexts) {
    struct Case {
        const char* unit;
        const char* name;
        const char* description;
        double factor;
    };
    // The factor is searched in the unit label, the name and the description. Thousands may be
    // grouped with an apostrophe, a typographic apostrophe or a space. Matching is not bound to
    // whole words at the front: "super 12" contains "per 12", and "11000blattweise" contains 1000
    // before "blatt". Letters right after the number prevent the match in "pro 100stk". In the
    // case with "je 01" the result is 1, and the 50 of the description is not taken. Where nothing
    // fits, the factor is 1.
    const Case cases[] = {
        {"1'000 Blatt", "", "", 1000},
        {"1000 Bogen", "", "", 1000},
        {"1 000 Stück", "", "", 1000},
        {"", "", "pro 1000 ex.", 1000},
        {"1\u2019000 EXEMPLARE", "", "", 1000},
        {"", "11000blattweise", "", 1000},
        {"", "1000 blättchen", "", 1},
        {"Stück", "Flyer je 250", "", 250},
        {"", "", "pro 100stk", 1},
        {"Paket per 1", "", "", 1},
        {"", "super 12", "", 12},
        {"", "/1000 Karten", "", 1000},
        {"", "je 01", "pro 50", 1},
        {"", "", "1234567 pro 1234567", 1},
    };
    for (const auto& c : cases) {
        core::CalculationProduct article;
        article.unit_label = c.unit;
        article.name = c.name;
        article.description = c.description;
        EXPECT_EQ(product_price_unit_factor(article), c.factor)
            << c.unit << "|" << c.name << "|" << c.description;
    }
}

TEST(ArticlePricing, TierPricePerThousand) {
    auto article = tier_article("1'000 Blatt");
    article.tier_prices = json::array({{{"min_quantity", 0.0}, {"unit_price", 45.0}}});
    // The tier price of 45 is for 1000 sheets, so one costs 0.045 and 2000 cost 90. The undivided
    // 45 stays available as source_unit_price.
    const auto price = product_unit_price(article, 2000, {});
    EXPECT_DOUBLE_EQ(price["unit_price"].get<double>(), 0.045);
    EXPECT_DOUBLE_EQ(price["line_total"].get<double>(), 90.0);
    EXPECT_EQ(price["price_label"], "Preis pro 1000");
    EXPECT_EQ(price["source_label"], "Manueller Preis / pro 1000");
    EXPECT_EQ(price["source_unit_price"], 45.0);
    EXPECT_EQ(price["pricing_unit_factor"], 1000.0);
}

struct LinkedArticle {
    core::CalculationParameter unit_parameter = make_parameter(1, {{0, 0}, {10, 10}}, "unit_price");
    core::CalculationParameter total_parameter = make_parameter(2, {{10, 100}}, "total_price");
    core::CalculationParameter information = make_parameter(3, {{1, 1}});
    core::CalculationProduct article;
    // Holds pointers to the parameter members above, so a copy of the fixture would still refer to
    // the original object and must not outlive it.
    ParameterLookup lookup;

    LinkedArticle() {
        information.parameter_role = "information";
        article.id = 20;
        article.name = "Broschüre";
        article.item_number = "A-17";
        article.price_source = "parameters";
        article.base_quantity = 100;
        // Each link names its own id first, then the article as the third value, the parameter and
        // the factor. The last one refers to parameter 99, which the lookup does not hold.
        article.parameter_links = {{5, 0, 20, 1, 2.0, {}},
                                   {6, 0, 20, 2, 7.0, {}},
                                   {7, 0, 20, 3, 1.0, {}},
                                   {8, 0, 20, 99, 1.0, {}}};
        lookup = {{1, &unit_parameter}, {2, &total_parameter}, {3, &information}};
    }
};

TEST(ArticlePricing, ComponentRows) {
    LinkedArticle fixture;
    // The manual entry pairs the article with a link id, 6, not with a parameter id. Link 5 is
    // scaled: 2 * 250 / 100 = 5, priced at 5 each, makes 25. Link 6 is marked manual, so its 7 is
    // used unscaled and gives 70 on the curve; scaled it would be 17.5.
    const auto rows =
        product_component_rows(fixture.article, 250, fixture.lookup, {}, ManualComponents{{20, 6}});
    ASSERT_EQ(rows.size(), 2u);  // the information and the missing parameter are skipped
    EXPECT_EQ(rows[0]["quantity"], 5.0);
    EXPECT_EQ(rows[0]["line_total"], 25.0);
    EXPECT_EQ(rows[0]["quantity_factor_caption"], "Parametermenge bei Basis-Artikelmenge");
    EXPECT_EQ(rows[0]["product_parameter_link_id"], 5);
    EXPECT_EQ(rows[1]["quantity"], 7.0);  // manual total-price factor
    EXPECT_EQ(rows[1]["line_total"], 70.0);
    EXPECT_EQ(rows[1]["quantity_factor_caption"], "Manuell gesetzte Kurvenmenge");
    EXPECT_EQ(rows[1]["manual_component_factor"], true);
    std::vector<std::string> tail;
    for (const auto& item : rows[0].items()) tail.push_back(item.key());
    // Keeps the last six keys, those that component rows add behind the ordinary parameter row.
    tail.erase(tail.begin(), tail.end() - 6);
    EXPECT_EQ(tail,
              (std::vector<std::string>{"quantity_factor", "quantity_factor_caption",
                                        "product_base_quantity", "effective_quantity",
                                        "manual_component_factor", "product_parameter_link_id"}));

    // Base 3, quantity 1: priced at 0.67 while the row shows the exact share.
    fixture.article.base_quantity = 3;
    // The exact share is 2 / 3. Rounded to 0.67 it serves both as the quantity and as the point on
    // the unit curve, hence 0.67 * 0.67. Link 6 gets a factor of 0 through the override.
    const auto share = product_component_rows(fixture.article, 1, fixture.lookup,
                                              ComponentFactors{{{20, 6}, 0.0}});
    EXPECT_DOUBLE_EQ(share[0]["quantity"].get<double>(), 2.0 / 3);
    EXPECT_DOUBLE_EQ(share[0]["line_total"].get<double>(), 0.67 * 0.67);
}

TEST(ArticlePricing, ParameterPricedArticleRows) {
    LinkedArticle fixture;
    // With no quantity the unit price is still worked out as if one were ordered, so a price can
    // be shown next to a total of 0.
    const auto zero = product_unit_price(fixture.article, 0, fixture.lookup);
    EXPECT_EQ(zero["line_total"], 0.0);
    // One unit: 0.02 on the unit curve (times 0.02 units) and 0.07 of the total-price curve.
    EXPECT_DOUBLE_EQ(zero["unit_price"].get<double>(), 0.02 * 0.02 + 0.07 * 10);
    EXPECT_EQ(zero["components"].size(), 2u);

    const std::vector<core::CalculationProduct> articles{fixture.article, tier_article()};
    // An article with quantity 0 is left out, so two articles give one row; quote_items, by
    // contrast, keeps parameters at zero.
    const auto rows = product_quote_items(articles, {{20, 250}, {11, 0}}, fixture.lookup);
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.size(), 24u);
    EXPECT_EQ(row["type"], "Artikel A-17");
    EXPECT_EQ(row["curve_method"], "parameter_price");
    EXPECT_EQ(row["curve_method_label"], "Preis aus zugeordneten Parametern");
    // No link is manual here, so the second one scales to 7 * 2.5 = 17.5 and costs 175, for a
    // total of 200.
    EXPECT_EQ(row["line_total"], 25.0 + 17.5 * 10);
    // An integer here, whereas a parameter row's calculation_unit is written as 1.0.
    EXPECT_EQ(row["pricing_unit_factor"].dump(), "1");
    EXPECT_EQ(row["source_unit_price"], row["unit_price"]);
    EXPECT_EQ(row["internal_component_total"], row["line_total"]);
    EXPECT_EQ(std::prev(row.end()).key(), "internal_component_total");
}

TEST(ArticlePricing, CalculationRows) {
    // Totals may be numbers or numeric text, and a row without one counts as 0: 30 + 12.5 + 0 =
    // 42.5.
    const json rows =
        json::array({{{"line_total", 30.0}}, {{"line_total", "12.5"}}, json::object()});
    // A blank name gets the default title, and a quantity of 0 becomes 1.
    const auto one_off = calculation_one_off_quote_item("  ", 0, rows);
    EXPECT_EQ(one_off["name"], "Individuelle Position");
    EXPECT_EQ(one_off["quantity"], 1.0);
    EXPECT_EQ(one_off["line_total"], 42.5);
    EXPECT_EQ(one_off["unit_label"], "Stück");
    EXPECT_EQ(one_off["calculation_mode_label"], "Einmalige Position");
    EXPECT_EQ(one_off["components"], rows);
    EXPECT_EQ(one_off.size(), 24u);

    core::CalculationProduct saved;
    saved.id = 9;
    saved.base_quantity = 5;
    // A saved article is quoted for its base quantity, so the unit price is 42.5 / 5 = 8.5.
    const auto row = calculation_product_quote_item(saved, rows);
    EXPECT_EQ(row["product_id"], 9);
    EXPECT_EQ(row["quantity"], 5.0);
    EXPECT_EQ(row["unit_price"], 8.5);
    EXPECT_EQ(row["calculation_mode_label"], "Preis aus Parametern");
    EXPECT_EQ(product_price_source_label(saved), "Manueller Preis / Mengenstaffel");
}

}  // namespace
}  // namespace zelmo::calculation
