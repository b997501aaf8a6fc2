// Numbers typed into the pages, posted as a browser posts them: read as a Swiss user
// means them ("0,45", "1'000", "2,5"), or refused with the field's label and nothing
// stored; no total is ever made 0 by an overflow.
#include <gtest/gtest.h>

#include <cmath>

#include "sales/sales_test_support.h"

namespace zelmo::sales::testing {
namespace {

// Posts numbers as text, in forms and in JSON, to the quote, calculation and article routes, then
// reads the records back to see what was understood. The helpers store a parameter at 1000 an hour
// and an article at 2 a piece, whose ids become part of the field names, so a typed quantity can
// be followed to a total by hand. Refusals go through one check that compares the status, the
// exact message and the record counts before and after. The tests take a parameter and run only
// through the macro at the end.
class TypedNumbers : public SalesServerTest {
  protected:
    // Unit-price hours at 1000 an hour.
    core::CalculationParameter hours(const std::string& name = "Montage") {
        core::CalculationParameter p;
        p.name = name;
        p.parameter_type = "Arbeitszeit";
        p.category = "Werkstatt";
        p.unit_label = "Std.";
        p.calculation_mode = "unit_price";
        p.color = "#336699";
        // Two points at the same height make the price flat, so it is 1000 an hour for 0.45 hours
        // and also far beyond the last point, as the limit test needs.
        p.points = {{.x_value = 0, .y_value = 1000}, {.x_value = 10, .y_value = 1000}};
        return store(p);
    }
    core::CalculationProduct article(const std::string& name) {
        core::CalculationProduct a;
        a.name = name;
        // One tier from quantity 1, so 1'000 pieces come to 2000 and 3 pieces to 6.
        a.tier_prices = Json::array({{{"min_quantity", 1.0}, {"unit_price", 2.0}}});
        return store(a);
    }
    static std::string id(RecordId value) { return std::to_string(value); }

    // Holds counts only, so it shows records added or removed. Where a refused post could have
    // changed an existing quote in place, the tests compare the whole quote as well.
    struct Stored {
        std::size_t quotes, articles, links, history;
        bool operator==(const Stored&) const = default;
    };
    Stored stored() {
        // The values are filled in by position and must keep the order of the fields in Stored.
        return {all<core::Quote>().size(), all<core::CalculationProduct>().size(),
                all<core::CalculationProductParameter>().size(), history().size()};
    }
    // A refused post answers 400 with the message and changes nothing.
    void expect_refused(const std::string& path, const httplib::Params& form,
                        const std::string& message) {
        // Counted before the post, from storage, so records a test made earlier do not matter. A
        // failed ASSERT below leaves only this helper; the calling test goes on.
        const Stored before = stored();
        auto res = post(path, form);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 400) << path << ": " << res->body;
        EXPECT_EQ(res->body, message) << path;
        EXPECT_EQ(stored(), before) << path;
    }
    // For the routes that take a JSON body: the client counts as same-origin and the request is
    // sent as the fixture's user.
    httplib::Result post_json(const std::string& path, const Json& body) {
        auto client = server->same_origin_client();
        return client.Post(path, as(user), body.dump(), "application/json");
    }
};

TEST_P(TypedNumbers, QuoteFromTheCalculatePageReadsWhatWasTyped) {
    const auto montage = hours();
    const auto schild = article("Schild");
    // The fields are named by record id: hours are typed under the parameter's name, pieces under
    // the article's.
    const std::string q = "quantity_" + id(montage.id);
    const std::string a = "product_quantity_" + id(schild.id);
    struct Case {
        httplib::Params form;
        double total;
    };
    // At 1000 an hour "0,45" is 450, and 1'000 pieces at 2 are 2000. The bytes E2 80 99 are the
    // curly apostrophe in UTF-8; the literal is split because the digits after it would otherwise
    // join the hex escape. A discount of "12,5" without a mode is a percentage: 1000 - 125 = 875.
    // "-0" counts as no hours, leaving 3 × 2 = 6.
    const std::vector<Case> cases = {
        {{{q, "1,5"}}, 1500.0},
        {{{q, " 2.5 "}}, 2500.0},
        {{{q, "0,45"}}, 450.0},
        {{{a, "1'000"}}, 2000.0},
        {{{a,
           "1\xE2\x80\x99"
           "000"}},
         2000.0},
        {{{q, "1"}, {"global_adjustment_kind", "discount"}, {"global_adjustment_value", "12,5"}},
         875.0},
        {{{q, "-0"}, {a, "3"}}, 6.0},
    };
    for (const auto& c : cases) {
        // A copy, because the cases are const and each form still needs its customer.
        httplib::Params form = c.form;
        form.emplace("customer", "Muster AG");
        const std::string location = posted_to("/quotes", form);
        ASSERT_NE(location.find("/quotes/"), std::string::npos) << location;
        const auto quote = find<core::Quote>(id_at_end(location));
        ASSERT_TRUE(quote);
        EXPECT_DOUBLE_EQ(quote->total, c.total) << form.begin()->second;
    }
    // The stored calculation holds the numbers read, so re-pricing reads them the same.
    const auto quotes = all<core::Quote>();
    // The first case typed "1,5"; the source keeps it as text with a point, not as it was typed.
    EXPECT_EQ(quotes.front().details["calculation_source"][q], "1.5");
}

TEST_P(TypedNumbers, QuoteFormsRefuseWhatDoesNotReadAndStoreNothing) {
    const auto montage = hours("Satz");
    const std::string q = "quantity_" + id(montage.id);
    // The common end of the messages for a number that reads but is too large. Text that does not
    // read gets a different message, so the two reasons cannot be mixed up.
    const std::string limit = " ist zu gross: höchstens 1'000'000'000'000 sind möglich.";
    struct Case {
        httplib::Params form;
        std::string message;
    };
    // Exponents are refused in typed text even where the value would be small, as in "1e3", and so
    // are apostrophes that do not part groups of three. 1000000000001 reads but is one above the
    // limit. The message names the parameter, unless the item in the group has a name of its own,
    // as "Aufbau" does.
    std::vector<Case> cases = {
        {{{q, "abc"}}, "Die Menge für «Satz» ist keine Zahl."},
        {{{q, "1e3"}}, "Die Menge für «Satz» ist keine Zahl."},
        {{{q, "NaN"}}, "Die Menge für «Satz» ist keine Zahl."},
        {{{q, "1,2,3"}}, "Die Menge für «Satz» ist keine Zahl."},
        {{{q, "1'00'0"}}, "Die Menge für «Satz» ist keine Zahl."},
        {{{q, "1000000000001"}}, "Die Menge für «Satz»" + limit},
        {{{q, "1"}, {"global_adjustment_kind", "surcharge"}, {"global_adjustment_value", "1e308"}},
         "Der Rabatt oder Zuschlag ist keine Zahl."},
        {{{q, "1"}, {"tax_rate", "acht"}}, "Der MWST-Satz ist keine Zahl."},
        {{{q, "1"},
          {"calculation_duplicates_json",
           R"([{"id":"g","name":"Box","base_quantity":"2e12","items":[{"parameter_id":)" +
               id(montage.id) + R"(,"quantity":"1"}]}])"}},
         "Die Stückzahl für «Box» ist keine Zahl."},
        {{{q, "1"},
          {"calculation_duplicates_json",
           R"([{"id":"g","name":"Box","items":[{"parameter_id":)" + id(montage.id) +
               R"(,"name":"Aufbau","quantity":"2000000000000"}]}])"}},
         "Die Menge für «Aufbau»" + limit},
    };
    // A JSON number inside the groups that no double holds, or NaN, is refused as its text
    // would be, in every JSON form: never a quote at 0.
    const std::string group_head =
        R"([{"id":"g","name":"Box","items":[{"parameter_id":)" + id(montage.id) + ",";
    // Quotes decide the message. A bare 2e12 or 1e309 is a JSON number and too large, while
    // "1e309" in quotes is typed text, where an exponent does not read. A negative number is
    // measured by its size, so -1e309 is too large as well. The items have no name, so the
    // parameter's name stands in the message.
    for (const auto& [quantity, message] : std::vector<std::pair<std::string, std::string>>{
             {"1e309", "Die Menge für «Satz»" + limit},
             {"-1e309", "Die Menge für «Satz»" + limit},
             {"NaN", "Die Menge für «Satz» ist keine Zahl."},
             {"Infinity", "Die Menge für «Satz»" + limit},
             {"2e12", "Die Menge für «Satz»" + limit},
             {R"("Infinity")", "Die Menge für «Satz» ist keine Zahl."},
             {R"("1e309")", "Die Menge für «Satz» ist keine Zahl."},
         }) {
        cases.push_back(
            {{{"calculation_duplicates_json", group_head + R"("quantity":)" + quantity + "}]}]"}},
             message});
    }
    // The same rule for the group's number of pieces: as a bare number 1e400 is too large, whereas
    // the text "2e12" above was no number.
    cases.push_back(
        {{{"calculation_duplicates_json",
           R"([{"id":"g","name":"Box","base_quantity":1e400,"items":[{"parameter_id":)" +
               id(montage.id) + R"(,"quantity":"1"}]}])"}},
         "Die Stückzahl für «Box»" + limit});
    for (const auto& c : cases) {
        httplib::Params form = c.form;
        form.emplace("customer", "Muster AG");
        expect_refused("/quotes", form, c.message);
    }
    // Exactly at the limit the quantity reads; at 1000 an hour its amount lies beyond what
    // is held to the cent, and is refused by its position. An amount at the limit prices.
    expect_refused("/quotes", {{"customer", "Muster AG"}, {q, "1'000'000'000'000"}},
                   "Der Betrag für «Satz» in «Individuelle Position»" + limit);
    // 1'000'000'000 × 1000 is exactly 1'000'000'000'000, so the limit itself is still allowed.
    auto res = post("/quotes", {{"customer", "Muster AG"}, {q, "1'000'000'000"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << res->body;
}

TEST_P(TypedNumbers, GroupsTypedInTheGroupFieldsReadTheSwissWay) {
    const auto montage = hours();
    // Both numbers are text inside the JSON, as typed into the group's fields: 1'000 pieces and
    // half an hour.
    const std::string groups =
        R"([{"id":"g","name":"Box","base_quantity":"1'000","items":[{"parameter_id":)" +
        id(montage.id) + R"(,"quantity":"0,5"}]}])";
    const std::string location =
        posted_to("/quotes", {{"customer", "Muster AG"}, {"calculation_duplicates_json", groups}});
    const auto quote = find<core::Quote>(id_at_end(location));
    ASSERT_TRUE(quote);
    // The half hour is for the whole group and is not multiplied by its pieces: 0.5 × 1000 = 500.
    // The 1000 pieces become the quote's quantity.
    EXPECT_DOUBLE_EQ(quote->total, 500.0);
    EXPECT_DOUBLE_EQ(quote->quantity, 1000.0);
}

// Stored curves beyond what a double holds (from before the bound): refused, never 0.
TEST_P(TypedNumbers, OverflowingPricesRefuseTheQuote) {
    std::vector<std::string> ids;
    // Two are needed: 1e308 still fits in a double, whose largest value is about 1.8e308, but the
    // sum of both does not. They are stored directly, not through a form with its checks.
    for (const char* name : {"Gross A", "Gross B"}) {
        core::CalculationParameter p;
        p.name = name;
        p.parameter_type = "Material";
        p.category = "Druck";
        p.calculation_mode = "total_price";
        p.color = "#336699";
        p.points = {{.x_value = 1, .y_value = 1e308}};
        ids.push_back(id(store(p).id));
    }
    // Both typed quantities are a plain 1, so no field is to blame and the message speaks of the
    // calculation as a whole.
    expect_refused(
        "/quotes",
        {{"customer", "Muster AG"}, {"quantity_" + ids[0], "1"}, {"quantity_" + ids[1], "1"}},
        "Die Berechnung ergibt einen zu grossen Betrag. Bitte Mengen und Preise prüfen.");
    // The preview takes the same fields as JSON and must refuse them too, not show a total.
    auto preview =
        post_json("/calculate/preview", {{"quantity_" + ids[0], "1"}, {"quantity_" + ids[1], "1"}});
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->status, 400);
}

TEST_P(TypedNumbers, ItemQuantitiesAndAuflageReadTheSwissWay) {
    const core::Quote quote = quote_fixture();
    const std::string base = "/quotes/" + id(quote.id);
    EXPECT_EQ(posted_to(base + "/item-quantities", {{"item_quantity_0", "2'500"}}),
              base + "#pdf-preview");
    auto stored = *find<core::Quote>(quote.id);
    EXPECT_EQ(stored.items[0]["quantity"], 2500.0);
    EXPECT_EQ(posted_to(base + "/item-quantities", {{"item_quantity_0", "2,5"}}),
              base + "#pdf-preview");
    EXPECT_EQ(find<core::Quote>(quote.id)->items[0]["quantity"], 2.5);

    // Taken after the two accepted posts, so a refusal has to leave the 2.5 in place.
    const core::Quote before = *find<core::Quote>(quote.id);
    for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
             {"2e12", "Die Menge für «Broschüre A4» ist keine Zahl."},
             {"fünf", "Die Menge für «Broschüre A4» ist keine Zahl."},
             {"2'000'000'000'000",
              "Die Menge für «Broschüre A4» ist zu gross: höchstens "
              "1'000'000'000'000 sind möglich."}}) {
        expect_refused(base + "/item-quantities", {{"item_quantity_0", value}}, message);
        // The counts in expect_refused would miss a changed row, so the whole quote is compared
        // after each value.
        EXPECT_EQ(*find<core::Quote>(quote.id), before) << value;
    }
    // A quantity within the bound whose line total is not (at CHF 4 a piece): priced again,
    // it is refused as the calculate page refuses it, and the quote keeps its amounts.
    core::Quote dear = quote_fixture("OFF-2026-0002");
    dear.items[0]["unit_price"] = 4.0;
    dear.items[0]["line_total"] = 2000.0;
    dear = store(dear);
    const std::string dear_base = "/quotes/" + id(dear.id);
    // 999'999'999'999 × 4 is nearly four times the limit, though the quantity itself is just below
    // it.
    expect_refused(dear_base + "/item-quantities", {{"item_quantity_0", "999'999'999'999"}},
                   "Der Betrag für «Broschüre A4» ist zu gross: höchstens 1'000'000'000'000 "
                   "sind möglich.");
    EXPECT_EQ(*find<core::Quote>(dear.id), dear);
    // The same quote still takes a fitting quantity after the refusal: 2'500 × 4 = 10000.
    EXPECT_EQ(posted_to(dear_base + "/item-quantities", {{"item_quantity_0", "2'500"}}),
              dear_base + "#pdf-preview");
    EXPECT_EQ(find<core::Quote>(dear.id)->total, 10000.0);

    // The Auflage typed among the details goes into the quote's own quantity, and this route leads
    // back to the quote without the preview anchor.
    EXPECT_EQ(posted_to(base + "/details", {{"quantity_position_value", "1'500"}}), base);
    EXPECT_EQ(find<core::Quote>(quote.id)->quantity, 1500.0);
    const core::Quote kept = *find<core::Quote>(quote.id);
    expect_refused(base + "/details", {{"quantity_position_value", "viele"}},
                   "Die Auflage ist keine Zahl.");
    EXPECT_EQ(*find<core::Quote>(quote.id), kept);
}

TEST_P(TypedNumbers, ArticleFieldsReadTheSwissWayAndHoldTheBound) {
    const auto montage = hours();
    core::CalculationProduct a;
    a.name = "Set";
    a.price_source = "parameters";
    a = store(a);
    const std::string base = "/settings/products/" + id(a.id);

    // Tiers: 1 at 0,80 and 1'000 at 0,50 are two tiers, not (0, 0.50) and (1, 0.80).
    posted_to(base + "/tier-prices", {{"tier_min_quantity_1", "1"},
                                      {"tier_unit_price_1", "0,80"},
                                      {"tier_min_quantity_2", "1'000"},
                                      {"tier_unit_price_2", "0,50"}});
    // The fields ending in _1 and _2 belong together in pairs, each pair one tier. The values are
    // stored as numbers, not as typed.
    EXPECT_EQ(find<core::CalculationProduct>(a.id)->tier_prices,
              Json::array({{{"min_quantity", 1.0}, {"unit_price", 0.8}},
                           {{"min_quantity", 1000.0}, {"unit_price", 0.5}}}));
    // The row number in the message is the one in the field name. The quantity and the unit price
    // of a row each have their own label.
    expect_refused(base + "/tier-prices",
                   {{"tier_min_quantity_1", "1'00'0"}, {"tier_unit_price_1", "1"}},
                   "Die Menge in Zeile 1 der Mengenstaffel ist keine Zahl.");
    expect_refused(base + "/tier-prices",
                   {{"tier_min_quantity_1", "1"}, {"tier_unit_price_1", "1e300"}},
                   "Der Einzelpreis in Zeile 1 der Mengenstaffel ist keine Zahl.");

    // Links: the factor as typed, and never beyond the bound.
    posted_to(base + "/parameters",
              {{"parameter_id", id(montage.id)}, {"quantity_factor", "0,45"}});
    ASSERT_EQ(all<core::CalculationProductParameter>().size(), 1u);
    // Plain equality holds because "0,45" must give the same double as the literal 0.45.
    EXPECT_EQ(all<core::CalculationProductParameter>()[0].quantity_factor, 0.45);
    const std::string limit = " ist zu gross: höchstens 1'000'000'000'000 sind möglich.";
    // Written out in digits the factor reads and is too large; as "2e12" it does not read. In both
    // cases the count of links must stay as it was.
    expect_refused(base + "/parameters",
                   {{"parameter_id", id(montage.id)}, {"quantity_factor", "2000000000000"}},
                   "Der Mengenfaktor" + limit);
    expect_refused(base + "/parameters",
                   {{"parameter_id", id(montage.id)}, {"quantity_factor", "2e12"}},
                   "Der Mengenfaktor ist keine Zahl.");

    // An article from the calculation: the typed texts of the page, the same bound.
    auto saved =
        post_json("/calculate/products",
                  {{"name", "Aus Kalkulation"},
                   {"base_quantity", "1'000"},
                   {"items", Json::array({{{"parameter_id", montage.id}, {"quantity", "2,5"}}})}});
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(Json::parse(saved->body)["base_quantity"], 1000.0);
    // Counted after the article above was saved, so only the refused posts are measured.
    const Stored before = stored();
    // The same amount as text with an exponent, as a JSON number and as text with apostrophes.
    // Only the status is checked, and one count after the loop covers all three.
    for (const Json& quantity : {Json("2e12"), Json(2e12), Json("2'000'000'000'000")}) {
        auto refused = post_json(
            "/calculate/products",
            {{"name", "Zu viel"},
             {"items", Json::array({{{"parameter_id", montage.id}, {"quantity", quantity}}})}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << quantity.dump();
    }
    EXPECT_EQ(stored(), before);
}

// Tests written with TEST_P do not run until they are instantiated, and this line does that for
// the whole suite.
ZELMO_BOTH_DIALECTS(TypedNumbers);

}  // namespace
}  // namespace zelmo::sales::testing
