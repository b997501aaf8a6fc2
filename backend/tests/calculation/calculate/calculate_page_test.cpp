// Tests of the calculation page, recalculating a quote and saving a calculation as an article.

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

// A link carrying a number that does not read shows the page: the field keeps what was
// typed, marked with its message, and the rest of the calculation is priced.
TEST_F(CalculateRoutes, AnUnreadableNumberInTheQueryIsMarkedOnThePage) {
    // A fold quantity of 10 sits exactly on its price point and costs 30. All three cases carry it
    // next to one unreadable value, so the expected total of CHF 30.00 shows that the bad field
    // adds nothing and stops nothing.
    const auto print = parameter("Druck", "Material", {point(10, 100), point(20, 150)});
    const auto fold = parameter("Falzen", "Material", {point(10, 30)});
    core::CalculationProduct folder;
    folder.name = "Mappe";
    folder.tier_prices = json::array({{{"min_quantity", 1}, {"unit_price", 5}}});
    folder = save(folder);
    const std::string P = "quantity_" + id_text(print.id);
    const std::string F = "quantity_" + id_text(fold.id);
    const std::string A = "product_quantity_" + id_text(folder.id);
    // Compared as one piece of text, so the two attributes must follow each other in this order.
    // The id refers to the alert looked for below.
    const std::string marked = " aria-invalid=\"true\" aria-describedby=\"calc-refusal\"";
    struct Case {
        std::string query;
        std::string field;  // the input marked
        std::string shown;  // its value as the page shows it
        std::string message;
        std::string total;
    };
    // The queries are percent-encoded UTF-8: %E2%80%93 is the dash in "12.–" and %C3%BC the ü in
    // "fünf". The cases cover a parameter, an article and the overall adjustment, each with its
    // own message.
    const std::vector<Case> cases = {
        {P + "=12.%E2%80%93&" + F + "=10", "name=\"" + P + "\"", "12.–",
         "Die Menge für «Druck» ist keine Zahl.", "CHF 30.00"},
        {F + "=10&" + A + "=f%C3%BCnf", "name=\"" + A + "\"", "fünf",
         "Die Menge für «Mappe» ist keine Zahl.", "CHF 30.00"},
        {F + "=10&global_adjustment_kind=discount&global_adjustment_value=2e12",
         "name=\"global_adjustment_value\"", "2e12", "Der Rabatt oder Zuschlag ist keine Zahl.",
         "CHF 30.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto page = get("/calculate?" + c.query);
        ASSERT_TRUE(page);
        // An unreadable amount is no reason to refuse the page, unlike an unreadable page number
        // in the next test.
        EXPECT_EQ(page->status, 200) << page->body;
        EXPECT_NE(page->body.find("role=\"alert\" id=\"calc-refusal\""), std::string::npos);
        EXPECT_NE(page->body.find(c.message), std::string::npos) << page->body;
        const auto field = page->body.find(c.field);
        ASSERT_NE(field, std::string::npos);
        // Cuts from the name to the end of the tag, so the value and the mark are proved to sit on
        // this input and not on some other. This needs the name to come before both in the markup.
        const std::string input = page->body.substr(field, page->body.find('>', field) - field);
        EXPECT_NE(input.find("value=\"" + c.shown + "\""), std::string::npos) << input;
        EXPECT_NE(input.find(marked), std::string::npos) << input;
        EXPECT_NE(page->body.find("<strong>" + c.total + "</strong>"), std::string::npos);
    }
    // Nothing marked when everything reads.
    auto page = get("/calculate?" + F + "=10");
    // The counter-check: the same fold quantity alone leaves no marked input anywhere on the page.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("aria-invalid"), std::string::npos);
}

// The page number is refused with status 400 instead of being marked. "1e3" is in the list because
// it stands for a whole number, 1000, but is not written as one.
TEST_F(CalculateRoutes, APageThatIsNoWholeNumberIsRefused) {
    for (const std::string page : {"x", "2.5", "1e3"}) {
        auto answer = get("/calculate?page=" + page);
        ASSERT_TRUE(answer) << page;
        EXPECT_EQ(answer->status, 400) << page;
        EXPECT_NE(answer->body.find("Ungültiger Wert für «Seite»: erwartet wird eine ganze Zahl."),
                  std::string::npos)
            << answer->body;
    }
    // This test stores no parameters, so a page beyond its own records still answers normally.
    EXPECT_EQ(get("/calculate?page=2")->status, 200);
}

TEST_F(CalculateRoutes, PageShowsTheSourceFirstAndRefusesAnotherUsersQuote) {
    // The searched parameter is stored first and the priced one last, with others between them, so
    // the order on the page cannot come from the order of creation.
    const auto first = parameter("Erster", "Material", {point(10, 100)});
    for (int i = 0; i < 3; ++i)
        parameter("Weiterer " + std::to_string(i), "Material", {point(1, 1)});
    const auto priced = parameter("Gesuchter", "Material", {point(10, 100), point(20, 150)});

    // The search text fits just "Erster", while the quantity belongs to "Gesuchter". A parameter
    // that carries a quantity has to stay on the page although the search does not match it.
    auto page = get("/calculate?q=Erster&quantity_" + id_text(priced.id) + "=15");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    const auto priced_at = page->body.find("data-parameter-id=\"" + id_text(priced.id) + "\"");
    const auto first_at = page->body.find("data-parameter-id=\"" + id_text(first.id) + "\"");
    ASSERT_NE(priced_at, std::string::npos);
    ASSERT_NE(first_at, std::string::npos);
    // Earlier in the HTML means higher on the page: the priced row comes before the search hit.
    EXPECT_LT(priced_at, first_at);
    // A quantity of 15 lies halfway between the points 10 for 100 and 20 for 150, so the price is
    // 100 + 0.5 × 50 = 125.
    EXPECT_NE(page->body.find("CHF 125.00"), std::string::npos);
    // One of the fillers, neither searched for nor priced, is left out.
    EXPECT_EQ(page->body.find("Weiterer 1"), std::string::npos);
    EXPECT_NE(page->body.find("/static/js/calculate.js"), std::string::npos);

    core::Quote quote;
    quote.number = "OFF-2026-0001";
    quote.currency = "EUR";
    // Stored for the other user, so the request below, made without naming a user, asks for a
    // quote that is not its own.
    quote = save(quote, other);
    auto foreign = get("/calculate?recalculate_quote_id=" + id_text(quote.id));
    ASSERT_TRUE(foreign);
    // The answer is "not found" and not "forbidden", so it does not reveal that the quote exists.
    EXPECT_EQ(foreign->status, 404);
    EXPECT_EQ(foreign->body, "Offerte nicht gefunden");

    // The same quote opened by its owner. The query names no currency, so EUR must come from the
    // quote, and the form carries the quote's id on to the next request.
    auto own =
        get("/calculate?recalculate_quote_id=" + id_text(quote.id) + "&new_calculation=1", other);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    EXPECT_NE(own->body.find("name=\"currency\" value=\"EUR\""), std::string::npos);
    EXPECT_NE(own->body.find("name=\"recalculate_quote_id\" value=\"" + id_text(quote.id) + "\""),
              std::string::npos);
}

TEST_F(CalculateRoutes, RecalculatingAQuoteRebuildsItsFormUnlessTheQueryHoldsOne) {
    const auto print = parameter("Druck", "Material", {point(10, 100), point(20, 150)});
    core::Quote quote;
    quote.number = "OFF-2026-0002";
    quote.title = "Flyer";
    // The row has a name of its own, "Druck vorne", so the page shows whether the form is rebuilt
    // from the quote's row or from the parameter, which is called "Druck".
    quote.items =
        json::array({{{"parameter_id", print.id}, {"name", "Druck vorne"}, {"quantity", 15.0}}});
    // The adjustment lies directly in the details, the currency and the article name in the nested
    // `calculation_source`; the rebuilt form has to gather both.
    quote.details = {
        {"global_adjustment_kind", "discount"},
        {"global_adjustment_value", "10"},
        {"calculation_source", {{"currency", "CHF"}, {"calculation_product_name", "Flyer A5"}}}};
    quote = save(quote);
    const std::string P = id_text(print.id);

    auto page = get("/calculate?recalculate_quote_id=" + id_text(quote.id));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    // The stored quantity is the JSON number 15.0 and appears with its decimal place. A quantity
    // from the query, checked further down, appears as typed: "20".
    EXPECT_NE(page->body.find("name=\"quantity_" + P + "\" value=\"15.0\""), std::string::npos);
    EXPECT_NE(page->body.find("value=\"Druck vorne\""), std::string::npos);
    EXPECT_NE(page->body.find("value=\"Flyer A5\""), std::string::npos);
    EXPECT_NE(page->body.find("CHF 112.50"), std::string::npos);  // 125 less 10 %

    // A query that holds a calculation is priced as it stands.
    auto query =
        get("/calculate?recalculate_quote_id=" + id_text(quote.id) + "&quantity_" + P + "=20");
    ASSERT_TRUE(query);
    EXPECT_NE(query->body.find("name=\"quantity_" + P + "\" value=\"20\""), std::string::npos);
    // One quantity in the query is enough to set the stored form aside as a whole: the row's name
    // is gone, and so is the discount. 20 sits on the point for 150, and with the 10 % taken off
    // it would show 135.00.
    EXPECT_EQ(query->body.find("Druck vorne"), std::string::npos);
    EXPECT_NE(query->body.find("CHF 150.00"), std::string::npos);
}

// An information input the stored calculation holds blank takes the text its row printed;
// one it holds typed stays as typed.
TEST_F(CalculateRoutes, RecalculatingAQuoteKeepsTheInformationTextsItsRowsPrinted) {
    // The role is set after parameter() has returned the record, so it needs a second save.
    auto info = [&](const std::string& name) {
        auto p = parameter(name, "Info", {});
        p.parameter_role = "information";
        return save(p);
    };
    const auto packing = info("Verpackung");
    const auto delivery = info("Lieferung");
    const std::string A = id_text(packing.id);
    const std::string B = id_text(delivery.id);
    core::Quote quote;
    quote.number = "OFF-2026-0003";
    quote.title = "Flyer";
    // What the quote's rows printed: "Karton" for the packing and "Post" for the delivery.
    quote.items = json::array({{{"parameter_id", packing.id}, {"information_value", "Karton"}},
                               {{"parameter_id", delivery.id}, {"information_value", "Post"}}});
    // The packing text is a single space, which must count as blank. The delivery text differs
    // from the one its row printed, so the page shows which of the two wins.
    quote.details = {{"calculation_source",
                      {{"currency", "CHF"},
                       {"pdf_info_" + A + "_text", " "},
                       {"pdf_info_" + B + "_text", "Kurier"}}}};
    quote = save(quote);

    auto page = get("/calculate?recalculate_quote_id=" + id_text(quote.id));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    // The blank text is filled from the row, while "Kurier" stays although the row says "Post".
    EXPECT_NE(page->body.find("name=\"pdf_info_" + A + "_text\" value=\"Karton\""),
              std::string::npos);
    EXPECT_NE(page->body.find("name=\"pdf_info_" + B + "_text\" value=\"Kurier\""),
              std::string::npos);
}

// The inputs a parameter adds to the page carry its own field names and what the
// calculation holds: an information parameter's text and option, a formula's option.
TEST_F(CalculateRoutes, ParameterInputsCarryTheirNamesAndTheCalculationsValues) {
    // Both parameters get the same two options, so a select can be told apart by its name alone
    // and not by its contents.
    const json options =
        json::array({{{"id", "o1"}, {"name", "Karton"}}, {{"id", "o2"}, {"name", "Kiste"}}});
    auto packing = parameter("Verpackung", "Info", {});
    packing.parameter_role = "information";
    packing.subparameters = options;
    packing = save(packing);
    auto sheet = parameter("Bogen", "Format", {});
    // The formula type is what gives this parameter a `formula_…_option` field; the packing
    // parameter gets its fields from the information role.
    sheet.formula_type = "sheet_yield";
    sheet.subparameters = options;
    sheet = save(sheet);
    const std::string A = id_text(packing.id);
    const std::string S = id_text(sheet.id);

    // Picks different options for the two parameters, o2 for the packing and o1 for the sheet, so
    // a mix-up of the two selects would show.
    auto page = get("/calculate?quantity_" + A + "=1&pdf_parameter_" + A + "=1&pdf_info_" + A +
                    "_text=Eigene%20Box&pdf_info_" + A + "_option=o2&formula_" + S + "_option=o1");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    // The select of `name` with `chosen` selected in it.
    const auto selects = [&](const std::string& name, const std::string& chosen) {
        // A missing select gives false, which lets the last check of this test use the same helper
        // for a field that must not be there.
        const auto at = page->body.find("<select name=\"" + name + "\">");
        if (at == std::string::npos) return false;
        // Cut at the closing tag, so an option selected in a later select does not count for this
        // one.
        const std::string select = page->body.substr(at, page->body.find("</select>", at) - at);
        return select.find("value=\"" + chosen + "\" selected>") != std::string::npos;
    };
    EXPECT_NE(page->body.find("<input type=\"text\" name=\"pdf_info_" + A +
                              "_text\" value=\"Eigene Box\""),
              std::string::npos);
    EXPECT_TRUE(selects("pdf_info_" + A + "_option", "o2"));
    EXPECT_TRUE(selects("formula_" + S + "_option", "o1"));
    EXPECT_FALSE(selects("formula_" + A + "_option", "o1"));  // no formula of its own
}

TEST_F(CalculateRoutes, PageShowsArticlesAndDescriptionsOfTheCalculationAsRead) {
    core::CalculationProduct folder;
    folder.name = "Mappe";
    // The quantity 2.5 used below falls in the tier from 1, at 2 each, and not in the one from
    // 100.
    folder.tier_prices = json::array(
        {{{"min_quantity", 1}, {"unit_price", 2}}, {{"min_quantity", 100}, {"unit_price", 1.5}}});
    folder = save(folder);
    // Gets no quantity in the query, so its total has to be 0.00 even though its unit price is 50.
    core::CalculationProduct paper;
    paper.name = "Papier";
    paper.tier_prices = json::array({{{"min_quantity", 1}, {"unit_price", 50}}});
    paper = save(paper);
    core::DescriptionParameter material;
    material.name = "Material";
    material.default_value = "Karton";
    material = save(material);
    core::DescriptionParameter finish;
    finish.name = "Veredelung";
    finish.default_value = "Keine";
    finish = save(finish);
    const std::string F = id_text(folder.id);

    // The article's quantity is read the Swiss way and shown as read; the posted
    // description wins over its default, the other keeps its own.
    auto page = get("/calculate?product_quantity_" + F + "=2,5&description_parameter_" +
                    id_text(material.id) + "=Aluminium");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    EXPECT_NE(page->body.find("name=\"product_quantity_" + F + "\" value=\"2.5\""),
              std::string::npos);
    // 2.5 × 2 = 5.00. The comma typed in the query was read as the decimal sign.
    EXPECT_NE(page->body.find("data-product-total=\"" + F + "\">CHF 5.00<"), std::string::npos);
    EXPECT_NE(page->body.find("data-product-total=\"" + id_text(paper.id) + "\">CHF 0.00<"),
              std::string::npos);
    // The material was sent as "Aluminium", which replaces the default "Karton". The finish was
    // not sent and shows its default "Keine".
    EXPECT_NE(page->body.find("name=\"description_parameter_" + id_text(material.id) +
                              "\" rows=\"2\" maxlength=\"2000\">Aluminium</textarea>"),
              std::string::npos);
    EXPECT_NE(page->body.find("name=\"description_parameter_" + id_text(finish.id) +
                              "\" rows=\"2\" maxlength=\"2000\">Keine</textarea>"),
              std::string::npos);

    // What does not read is marked with the field's name, as the preview refuses it.
    auto refused = get("/calculate?product_quantity_" + F + "=zwei");
    // A word in place of a number still gives the page with status 200, with the article's own
    // name in the message.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 200);
    EXPECT_NE(refused->body.find("Die Menge für «Mappe» ist keine Zahl."), std::string::npos)
        << refused->body;
}

TEST_F(CalculateRoutes, PageOffersTheUsersActivePresetsNewestFirst) {
    // Stores a preset for the given user, so the test can vary the name, the active flag and the
    // owner one by one.
    auto preset = [&](const std::string& name, bool active, core::RecordId owner_id) {
        core::DocumentPreset p;
        p.name = name;
        p.is_active = active;
        return save(p, owner_id);
    };
    const auto older = preset("Flyer", true, owner);
    const auto newer = preset("Broschüre", true, owner);
    // Two presets that must not be offered, each for one reason: the first belongs to the user but
    // is inactive, the second is active but belongs to someone else.
    preset("Alt", false, owner);
    preset("Fremd", true, other);

    auto page = get("/calculate");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    const auto newer_at =
        page->body.find("<option value=\"" + id_text(newer.id) + "\">Broschüre</option>");
    const auto older_at =
        page->body.find("<option value=\"" + id_text(older.id) + "\">Flyer</option>");
    ASSERT_NE(newer_at, std::string::npos);
    ASSERT_NE(older_at, std::string::npos);
    // The preset saved later stands first in the list.
    EXPECT_LT(newer_at, older_at);
    EXPECT_EQ(page->body.find(">Alt</option>"), std::string::npos);
    EXPECT_EQ(page->body.find(">Fremd</option>"), std::string::npos);
}

TEST_F(CalculateRoutes, SavesAGroupAsOneArticleWithSummedLinks) {
    const auto print = parameter("Druck", "Material", {point(10, 100)});
    const auto cut = parameter("Schnitt", "Material", {point(1, 5)});
    const auto foreign = parameter("Fremd", "Material", {point(1, 5)}, other);
    // The rows an article is built from, in mixed shapes. The printing parameter appears twice,
    // once under "parameter_id" with a number and once under "id" with the quantity as text, and
    // both must count. The other three must be left out: a row marked `is_pdf`, a row with another
    // user's parameter, and an entry that is not an object.
    const json items = json::array({{{"parameter_id", print.id}, {"quantity", 2}},
                                    {{"id", print.id}, {"quantity", "3"}},
                                    {{"parameter_id", cut.id}, {"quantity", 4}, {"is_pdf", true}},
                                    {{"parameter_id", foreign.id}, {"quantity", 1}},
                                    "no object"});
    auto answer =
        post_json("/calculate/products",
                  json({{"name", "  Flyer A5  "}, {"base_quantity", 0}, {"items", items}}).dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json saved = json::parse(answer->body);
    EXPECT_EQ(saved["name"], "Flyer A5");
    EXPECT_EQ(saved["base_quantity"], 1.0);

    // Reads the stored records directly, since the answer does not show the links or the history.
    core::DbSession session = server.db();
    const auto article =
        core::find_record<core::CalculationProduct>(session, saved["id"].get<core::RecordId>());
    ASSERT_TRUE(article);
    EXPECT_EQ(article->owner_id, owner);
    EXPECT_EQ(article->price_source, "parameters");
    // One link is left of five entries, with the factor 2 + 3 = 5 for the printing parameter.
    ASSERT_EQ(article->parameter_links.size(), 1u);
    EXPECT_EQ(article->parameter_links[0].parameter_id, print.id);
    EXPECT_EQ(article->parameter_links[0].quantity_factor, 5.0);
    const auto history = core::find_records<core::PricingHistory>(session);
    // Saving leaves exactly one history entry, whose label carries the trimmed name.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].label, "Vor Artikel aus Kalkulation erstellen: Flyer A5");
}

TEST_F(CalculateRoutes, SavingAnArticleRefusesBadInputAndStoresNothing) {
    const auto foreign = parameter("Fremd", "Material", {point(1, 5)}, other);
    // Belongs to the user but is switched off, so together with the foreign one it covers both
    // reasons for a parameter not to count.
    auto inactive = parameter("Alt", "Material", {point(1, 5)});
    inactive.is_active = false;
    inactive = save(inactive);
    // The first two bodies fail as data: one is not JSON, the other is JSON but a list. The third
    // has a blank name and no rows, and the name is reported first. The last two have a name but
    // no usable row: in one both parameters are dropped, in the other the rows are a text instead
    // of a list.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nicht json", "Ungültige Artikeldaten"},
        {"[1]", "Ungültige Artikeldaten"},
        {R"({"name": "   ", "items": []})", "Bitte einen Positionsnamen eingeben."},
        {json({{"name", "Flyer"},
               {"items", json::array({{{"parameter_id", foreign.id}, {"quantity", 1}},
                                      {{"parameter_id", inactive.id}, {"quantity", 1}}})}})
             .dump(),
         "Für den Artikel fehlen Preisparameter."},
        {R"({"name": "Flyer", "items": "none"})", "Für den Artikel fehlen Preisparameter."},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body);
        auto answer = post_json("/calculate/products", body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        // The body is compared whole, so the answer is the plain message without any markup.
        EXPECT_EQ(answer->body, message);
    }
    core::DbSession session = server.db();
    // The history has to be empty as well, so a refusal must come before the snapshot that a
    // successful save leaves behind.
    EXPECT_TRUE(core::find_records<core::PricingHistory>(session).empty());
    EXPECT_EQ(core::find_records<core::CalculationProduct>(session).size(), 0u);
}

}  // namespace
}  // namespace zelmo::calculation::testing
