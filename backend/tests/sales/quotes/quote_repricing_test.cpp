// POST /quotes/{id}/item-quantities: positions priced again at new quantities.
#include <gtest/gtest.h>

#include "app/core/values/formatters.h"
#include "app/rendering/cache/pdf_cache.h"
#include "sales/quotes/quote_fixture.h"

namespace zelmo::sales::testing {
namespace {

// Each test stores a quote with hand-made rows, posts new quantities for some row positions and
// reads the quote back from storage to check rows, totals and details. SetUp stores the user, the
// hours parameter at 80 and the article at 12.50 first, because the row builders put their ids
// into the JSON. A row carries its own copy of the price, so a test can move the stored article's
// price away from it and see which of the two the pricing used.
class QuoteRepricing : public ::testing::Test {
  protected:
    void SetUp() override {
        user = backend.local_user();
        hours = backend.add_parameter(user.id, "Montage", 80.0);
        article = backend.add_article(user.id, "Schild", 12.5);
    }
    std::string path(RecordId id) { return "/quotes/" + std::to_string(id) + "/item-quantities"; }

    // The row agrees with itself: 2 pieces at 12.50 give a line total of 25. The price is passed
    // in, not taken from the article, so a row can keep an older price than the article now has.
    json article_row(const core::CalculationProduct& of, double quantity, double unit_price) {
        return {{"item_kind", "article"},
                {"product_id", of.id},
                {"name", of.name},
                {"quantity", quantity},
                {"unit_price", unit_price},
                {"curve_value", unit_price},
                {"line_total", quantity * unit_price}};
    }
    // Hours at the fixture's rate of 80, so component(2) has a line total of 160. A row's expected
    // total follows from its components through this rate.
    json component(double quantity) {
        return {{"parameter_id", hours.id},
                {"name", "Montage vor Ort"},
                {"quantity", quantity},
                {"line_total", 80.0 * quantity},
                {"calculation_instance_id", "1-1"}};
    }
    // Replaces the whole tier list by one tier from quantity 1, in the member and in storage
    // alike. The commit has to come before the next post, as the request reads the stored article
    // and not this member.
    void set_article_price(double unit_price) {
        auto session = backend.server.db();
        article.tier_prices = json::array({{{"min_quantity", 1.0}, {"unit_price", unit_price}}});
        core::save_record(session, article);
        session.commit();
    }

    // Declared before the records, so it is built first and destroyed last. Google Test makes a
    // new fixture object for each test, so no quote or price carries over to the next one.
    QuoteBackend backend;
    core::User user;
    core::CalculationParameter hours;
    core::CalculationProduct article;
};

TEST_F(QuoteRepricing, OnlyThePostedRowIsPricedAgainButTotalsCoverAllRows) {
    json items = json::array();
    items.push_back(article_row(article, 2, 12.5));  // 25
    items.push_back({{"item_kind", "article"},
                     {"product_id", 0},
                     {"name", "Einmalig"},
                     {"quantity", 1},
                     {"unit_price", 80},
                     {"line_total", 80},
                     {"components", json::array({component(1)})}});  // 80
    // No article has this id, so the row must be priced from its own unit price. Its stored total
    // is 3 × 10 less the discount of 5, which is 25.
    items.push_back({{"item_kind", "article"},
                     {"product_id", 999999},
                     {"name", "Gelöscht"},
                     {"quantity", 3},
                     {"unit_price", 10},
                     {"line_total", 25},
                     {"adjustment_kind", "discount"},
                     {"adjustment_mode", "amount"},
                     {"adjustment_value", 5}});
    // An entry that is no object is dropped when the quote is stored again: four entries go in,
    // three come out. It stands last, so the positions of the real rows do not shift.
    items.push_back("kein Eintrag");
    // The percentage is text here and must still be read as a number. The calculation source holds
    // a quantity for the article but none for product 999999, and a note that has nothing to do
    // with quantities.
    json details = {{"global_adjustment_kind", "surcharge"},
                    {"global_adjustment_mode", "percent"},
                    {"global_adjustment_value", "10"},
                    {"pdf_intro_text", "Guten Tag"},
                    {"calculation_source",
                     {{"product_quantity_" + std::to_string(article.id), "2"}, {"note", "x"}}}};
    auto quote = backend.add_quote(user.id, "OFF-2026-0001", items, details);
    {
        // The status is set in a save of its own, so the check at the end can show that pricing
        // again leaves it alone.
        auto session = backend.server.db();
        quote.status = "Zavovez erstellt";
        core::save_record(session, quote);
        session.commit();
    }
    // The number in the field name is the row's position counted from 0, so this is the row whose
    // article is gone, raised from 3 to 5 pieces.
    auto res = backend.post(path(quote.id), {{"item_quantity_2", "5"}});
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"),
              "/quotes/" + std::to_string(quote.id) + "#pdf-preview");
    const auto stored = backend.quote(quote.id);
    ASSERT_EQ(stored->items.size(), 3u);
    // Whole rows are compared, so a key added to or removed from a row that was not posted would
    // fail as well as a changed amount.
    EXPECT_EQ(stored->items[0], items[0]);
    EXPECT_EQ(stored->items[1], items[1]);
    const json& row = stored->items[2];
    // 5 × 10 is 50. The discount is a fixed amount, so it stays at 5 and does not grow with the
    // quantity, which leaves 45.
    EXPECT_DOUBLE_EQ(row["base_line_total"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(row["adjustment_amount"].get<double>(), -5.0);
    EXPECT_DOUBLE_EQ(row["line_total"].get<double>(), 45.0);
    EXPECT_EQ(row["adjustment_label"], "Rabatt CHF 5.00");
    // 25 + 80 + 45, then 10 % on top.
    EXPECT_DOUBLE_EQ(stored->details["calculation_subtotal"].get<double>(), 150.0);
    EXPECT_DOUBLE_EQ(stored->details["global_adjustment_amount"].get<double>(), 15.0);
    EXPECT_EQ(stored->details["global_adjustment_label"], "Zuschlag 10.00 %");
    EXPECT_DOUBLE_EQ(stored->total, 165.0);
    // The quantities of all three rows are added, posted or not: 2 + 1 + 5.
    EXPECT_DOUBLE_EQ(stored->quantity, 8.0);
    EXPECT_EQ(stored->details["quantity_position"], json({{"label", "Auflage"},
                                                          {"value", 8.0},
                                                          {"unit", "Stück"},
                                                          {"source", "Produktauflagen"}}));
    // The posted quantity is added under its product id, and the article's "2" is written anew as
    // "2.0". The row with product id 0 gets no entry, and the note stays.
    EXPECT_EQ(stored->details["calculation_source"],
              json({{"product_quantity_" + std::to_string(article.id), "2.0"},
                    {"note", "x"},
                    {"product_quantity_999999", "5.0"}}));
    EXPECT_EQ(stored->details["pdf_intro_text"], "Guten Tag");
    EXPECT_EQ(stored->status, "Zavovez erstellt");
    // The newest history entry is named after the state before the change and carries the quote's
    // number.
    EXPECT_EQ(backend.history().back().label, "Vor Produktauflagen ändern: OFF-2026-0001");
}

// A quote of many rows near the limit of an amount, priced again, keeps its sums to the cent.
TEST_F(QuoteRepricing, ManyRowsAddUpToTheCent) {
    json items = json::array();
    items.push_back(article_row(article, 2, 12.5));
    // 4960540089.44 has no exact double, so each row brings a tiny error that a plain running sum
    // of 200 rows could pile up. The sum stays just below 1'000'000'000'000.
    for (int i = 0; i < 200; ++i)
        items.push_back({{"item_kind", "article"},
                         {"product_id", 0},
                         {"name", "Posten " + std::to_string(i)},
                         {"quantity", 1},
                         {"unit_price", 4960540089.44},
                         {"line_total", 4960540089.44}});
    auto quote = backend.add_quote(user.id, "OFF-2026-0001", items, json::object());
    auto res = backend.post(path(quote.id), {{"item_quantity_0", "3"}});
    ASSERT_EQ(res->status, 303) << res->body;
    const auto stored = backend.quote(quote.id);
    // 200 × 4'960'540'089.44 + 3 × 12.50
    EXPECT_EQ(core::format_money(stored->total, "CHF"), "CHF 992'108'017'925.50");
    // An amount ending in .5 is exact in a double, so plain equality can be asked for.
    // EXPECT_DOUBLE_EQ would let a drift of a few units in the last place through.
    EXPECT_EQ(stored->total, 992108017925.5);
    EXPECT_EQ(stored->details["calculation_subtotal"].get<double>(), 992108017925.5);
}

// An empty Auflage keeps the stored one and prices again; "1,5" is 1.5; a text that is no
// number is refused and changes nothing.
TEST_F(QuoteRepricing, EmptyQuantityKeepsTheStoredOneButPricesAgain) {
    // Gives each quote its own number, from OFF-2026-0100 on, clear of the 0200 used after the
    // loop.
    int number = 100;
    struct Case {
        std::string text;
        double quantity, total;
    };
    // With the article now at 20, "abc" leaves 2 pieces at the old 25, "1,5" gives 1.5 × 20 = 30,
    // and the empty text keeps 2 pieces but makes them 2 × 20 = 40.
    for (const auto& c :
         std::vector<Case>{{"abc", 2.0, 25.0}, {"1,5", 1.5, 30.0}, {"", 2.0, 40.0}}) {
        // The pass before left the article at 20, so it goes back to the price the new row is
        // built with.
        set_article_price(12.5);
        auto quote = backend.add_quote(user.id, "OFF-2026-0" + std::to_string(number++),
                                       json::array({article_row(article, 2, 12.5)}));
        // Raised between storing and posting, so that a quote priced again (40) can be told from
        // one left untouched (25) although the quantity is 2 in both.
        set_article_price(20.0);
        backend.post(path(quote.id), {{"item_quantity_0", c.text}});
        const auto stored = backend.quote(quote.id);
        EXPECT_DOUBLE_EQ(stored->items[0]["quantity"].get<double>(), c.quantity) << c.text;
        EXPECT_DOUBLE_EQ(stored->items[0]["line_total"].get<double>(), c.total) << c.text;
    }
    auto quote =
        backend.add_quote(user.id, "OFF-2026-0200", json::array({article_row(article, 2, 12.5)}));
    // A negative quantity is a number, so it is not refused like "abc"; it is stored as 0.
    backend.post(path(quote.id), {{"item_quantity_0", "-4"}});
    EXPECT_DOUBLE_EQ(backend.quote(quote.id)->items[0]["quantity"].get<double>(), 0.0);
}

// Rows that name no article, or one that does not exist, are priced from what the row itself
// holds: components first, then the unit price, then the curve value.
TEST_F(QuoteRepricing, RowsWithoutTheirArticle) {
    struct Case {
        std::string name;
        json row;
        // Posted as it stands and also read by std::stod for the expected quantity, so it must be
        // a plain number with a point, if any.
        std::string quantity;
        double line_total;
    };
    // From 1 to 3 pieces the 2 hours become 6, and 6 × 80 is 480. Without components it is 4 ×
    // 7.50 = 30, also when the price is the text "7,5". From a previous quantity of 0 there is no
    // proportion to scale by, so the unit price counts: 5 × 3 = 15.
    const std::vector<Case> cases = {
        {"components in proportion",
         {{"item_kind", "article"},
          {"product_id", 999999},
          {"name", "Gruppe"},
          {"quantity", 1},
          {"is_calculation_group", true},
          {"calculation_group_name", "Gruppe"},
          {"foo", "bar"},
          {"components", json::array({component(2), "kein Eintrag"})}},
         "3",
         480.0},
        {"no components: unit price times quantity",
         {{"item_kind", "article"}, {"name", "Frei"}, {"quantity", 2}, {"unit_price", 7.5}},
         "4",
         30.0},
        {"curve value when there is no unit price",
         {{"item_kind", "article"}, {"name", "Frei"}, {"quantity", 2}, {"curve_value", "7,5"}},
         "4",
         30.0},
        {"previous quantity 0 with components",
         {{"item_kind", "article"},
          {"product_id", 999999},
          {"name", "Null"},
          {"quantity", 0},
          {"unit_price", 3},
          {"components", json::array({component(2)})}},
         "5",
         15.0},
    };
    int number = 1000;
    for (const auto& c : cases) {
        auto quote = backend.add_quote(user.id, "OFF-2026-" + std::to_string(number++),
                                       json::array({c.row}));
        backend.post(path(quote.id), {{"item_quantity_0", c.quantity}});
        const json row = backend.quote(quote.id)->items[0];
        EXPECT_DOUBLE_EQ(row["line_total"].get<double>(), c.line_total) << c.name;
        EXPECT_DOUBLE_EQ(row["quantity"].get<double>(), std::stod(c.quantity)) << c.name;
    }
    // The group keeps its group keys and its component names, drops the rest.
    auto quote = backend.add_quote(user.id, "OFF-2026-3000", json::array({cases[0].row}));
    backend.post(path(quote.id), {{"item_quantity_0", "3"}});
    const json row = backend.quote(quote.id)->items[0];
    EXPECT_EQ(row["is_calculation_group"], true);
    EXPECT_EQ(row["calculation_group_name"], "Gruppe");
    EXPECT_FALSE(row.contains("foo"));
    EXPECT_EQ(row["name"], "Gruppe");
    // The text entry among the components is dropped, as it is among the rows of a quote.
    ASSERT_EQ(row["components"].size(), 1u);
    EXPECT_EQ(row["components"][0]["name"], "Montage vor Ort");
    EXPECT_EQ(row["components"][0]["calculation_instance_id"], "1-1");
    EXPECT_DOUBLE_EQ(row["components"][0]["quantity"].get<double>(), 6.0);
}

// Here the article exists and the component is tied to its parameter link, so the hours come from
// the factor: 3 pieces × 2 = 6 hours, and 6 × 80 = 480.
TEST_F(QuoteRepricing, ArticleRowWithComponentFactors) {
    const auto set = backend.add_parameter_article(user.id, "Set", hours);
    // at() throws if the article came without a link, so the test fails here and not on a stray
    // id.
    const RecordId link = set.parameter_links.at(0).id;
    json row = {{"item_kind", "article"},
                {"product_id", set.id},
                {"name", "Set"},
                {"quantity", 1},
                {"line_total", 160},
                {"components", json::array({{{"parameter_id", hours.id},
                                             {"product_parameter_link_id", link},
                                             {"quantity_factor", 2},
                                             {"manual_component_factor", true},
                                             {"quantity", 2},
                                             {"line_total", 160}}})}};
    auto quote = backend.add_quote(user.id, "OFF-2026-0001", json::array({row}));
    backend.post(path(quote.id), {{"item_quantity_0", "3"}});
    const json stored = backend.quote(quote.id)->items[0];
    EXPECT_DOUBLE_EQ(stored["quantity"].get<double>(), 3.0);
    ASSERT_EQ(stored["components"].size(), 1u);
    EXPECT_DOUBLE_EQ(stored["components"][0]["quantity"].get<double>(), 6.0);
    EXPECT_DOUBLE_EQ(stored["line_total"].get<double>(), 480.0);
    EXPECT_DOUBLE_EQ(stored["internal_component_total"].get<double>(), 480.0);
    EXPECT_DOUBLE_EQ(backend.quote(quote.id)->total, 480.0);
}

TEST_F(QuoteRepricing, DropsTheQuotesCachedPdfs) {
    auto quote =
        backend.add_quote(user.id, "OFF-2026-0001", json::array({article_row(article, 2, 12.5)}));
    auto& cache = rendering::cache::pdf_bytes_cache();
    const std::string key = rendering::cache::pdf_cache_key("quote", user.id, quote.id, "v1");
    // Puts old bytes under the key first; without them the second lookup would render in any case
    // and prove nothing.
    cache.get_or_render(key, [] { return std::string("%PDF alt"); });
    backend.post(path(quote.id), {{"item_quantity_0", "3"}});
    bool rendered = false;
    // The same key is asked for again, version included. The callable runs only when the entry is
    // gone, so the flag shows that the post dropped it.
    cache.get_or_render(key, [&] {
        rendered = true;
        return std::string("%PDF neu");
    });
    EXPECT_TRUE(rendered);
}

}  // namespace
}  // namespace zelmo::sales::testing
