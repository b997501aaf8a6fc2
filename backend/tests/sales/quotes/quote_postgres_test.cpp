// The quote routes of the web edition on PostgreSQL: two signed-in owners side by side.
#include <gtest/gtest.h>

#include "core/db/db_test_support.h"
#include "sales/quotes/quote_fixture.h"

namespace zelmo::sales::testing {
namespace {

// The schema name is drawn anew on each call and the schema is created on start, so a test works
// on its own tables in a shared database.
std::map<std::string, std::string> postgres_web_settings(const std::string& url) {
    return {{"DATABASE_URL", url},
            {"DB_SCHEMA", core::testing::unique_name("quote_routes")},
            {"DB_CREATE_SCHEMA", "1"},
            {"SECRET_KEY", "quote routes test secret"},
            {"DATA_ENCRYPTION_KEY", "quote routes data key"}};
}

// Follows one quote through its life on PostgreSQL while a second owner tries each route on it.
// The steps build on each other: the totals, the title and the final unlinking depend on the
// requests before them.
TEST(QuoteRoutesOnPostgres, CreateRepriceEditListAndDeletePerOwner) {
    ZELMO_REQUIRE_POSTGRES(url);
    QuoteBackend backend(postgres_web_settings(url));
    const auto anna = backend.add_user("anna");
    const auto beat = backend.add_user("beat");
    const auto article = backend.add_article(anna.id, "Schild", 12.5);
    const std::string field = "product_quantity_" + std::to_string(article.id);

    // Without a session the pages send the user to the sign-in.
    auto anonymous = backend.get("/quotes");
    EXPECT_EQ(anonymous->status, 303);
    // The address carries a next parameter, so only its beginning is compared.
    EXPECT_TRUE(anonymous->get_header_value("Location").starts_with("/login?next="));

    const RecordId id = QuoteBackend::created_id(backend.post(
        "/quotes", {{"customer", "Muster AG"}, {"subject", "Fassade \"Süd\""}, {field, "4"}},
        anna.id));
    ASSERT_NE(id, 0);
    const RecordId beats =
        QuoteBackend::created_id(backend.post("/quotes", {{"customer", "Beat AG"}}, beat.id));
    ASSERT_NE(beats, 0);
    const std::string number = "OFF-" + current_year() + "-0001";
    EXPECT_EQ(backend.quote(id)->number, number);
    // Both quotes are 0001 of the year, so the number is unique per owner and cannot identify a
    // quote alone.
    EXPECT_EQ(backend.quote(beats)->number, number);  // each owner counts alone
    // Four signs at 12.50 give 50.
    EXPECT_DOUBLE_EQ(backend.quote(id)->total, 50.0);
    EXPECT_NE(backend.get("/quotes", anna.id)
                  ->body.find("<div class=\"muted\">Fassade &quot;Süd&quot;</div>"),
              std::string::npos);

    const std::string base = "/quotes/" + std::to_string(id);
    for (const auto& path : {base, base + "/recalculate"})
        EXPECT_EQ(backend.get(path, beat.id)->status, 404) << path;
    EXPECT_EQ(backend.post(base + "/item-quantities", {{"item_quantity_0", "1"}}, beat.id)->status,
              404);
    EXPECT_EQ(backend.post(base + "/details", {{"customer", "Beat"}}, beat.id)->status, 404);
    backend.post(base + "/delete", {}, beat.id);
    // A delete of someone else's quote is not judged by its answer here; what counts is that
    // Anna's quote still exists.
    ASSERT_TRUE(backend.quote(id));

    EXPECT_EQ(backend.post(base + "/item-quantities", {{"item_quantity_0", "10"}}, anna.id)->status,
              303);
    // Ten at the stored price of 12.50 give 125, which shows that a quantity change recalculates
    // the total.
    EXPECT_DOUBLE_EQ(backend.quote(id)->total, 125.0);
    EXPECT_EQ(
        backend.post(base + "/details", {{"customer", "Muster AG"}, {"title", "Neu"}}, anna.id)
            ->status,
        303);
    EXPECT_EQ(backend.quote(id)->title, "Neu");

    auto list = backend.get("/quotes", anna.id);
    EXPECT_NE(list->body.find(">" + number + "</a>"), std::string::npos);
    // The form's title became the subject.
    EXPECT_NE(list->body.find("<div class=\"muted\">Neu</div>"), std::string::npos);
    // Beat's quote has the same number as Anna's, so his customer name is what would reveal it in
    // her list.
    EXPECT_EQ(list->body.find("Beat AG"), std::string::npos);
    // The search result must show the recalculated total, not the 50 from creation.
    EXPECT_NE(backend.get("/quotes?q=muster", anna.id)->body.find("CHF 125.00"), std::string::npos);

    {
        auto session = backend.server.db();
        core::Invoice invoice;
        invoice.owner_id = anna.id;
        // Links an invoice to the quote, so the delete has a dependent document to release.
        invoice.quote_id = id;
        invoice.number = "RE-" + current_year() + "-0001";
        core::save_record(session, invoice);
        session.commit();
    }
    EXPECT_EQ(backend.post(base + "/delete", {}, anna.id)->status, 303);
    EXPECT_FALSE(backend.quote(id));
    auto session = backend.server.db();
    const auto invoices = core::find_records<core::Invoice>(session, "", {});
    // The invoice must outlast the quote: exactly one is left, and its link is empty.
    ASSERT_EQ(invoices.size(), 1u);
    EXPECT_FALSE(invoices[0].quote_id);
}

}  // namespace
}  // namespace zelmo::sales::testing
