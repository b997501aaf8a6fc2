/*
 * Follows a quote through its delivery note to an invoice by posting to the routes and reading the
 * stored records back. Each post answers with a location, whose last part is the id of the new
 * record and which is also the base of the next route. The tests cover what is copied at each
 * step, where an invoice gets its total and currency, and what the second owner can reach. History
 * entries are checked along the way, oldest first.
 */
#include <gtest/gtest.h>

#include "sales/sales_test_support.h"

namespace zelmo::sales::testing {
namespace {

using DeliveryNoteRoutes = SalesServerTest;

TEST_P(DeliveryNoteRoutes, FromQuoteToInvoice) {
    core::Quote quote = quote_fixture();
    quote.currency = "EUR";
    quote.total = 90.0;  // after a global discount of 10 %
    quote.details["global_adjustment_amount"] = -10.0;
    quote = store(quote);
    const std::string location = posted_to("/quotes/" + std::to_string(quote.id) + "/delivery");
    const core::DeliveryNote note = *find<core::DeliveryNote>(id_at_end(location));
    // The number carries the year of the test run, while the quote's own number keeps its fixed
    // year.
    EXPECT_EQ(note.number, "LS-" + this_year() + "-0001");
    // Compares the whole object, so a member added to or dropped from the copied details fails
    // here.
    EXPECT_EQ(note.details, Json({{"quote_number", "OFF-2026-0001"},
                                  {"items", quote.items},
                                  {"quantity", 500.0},
                                  {"quote_details", quote.details},
                                  {"total", 90.0},
                                  {"currency", "EUR"}}));
    EXPECT_EQ(find<core::Quote>(quote.id)->status, "Lieferschein erstellt");

    const std::string invoice_location = posted_to(location + "/invoice");
    const core::Invoice invoice = *find<core::Invoice>(id_at_end(invoice_location));
    // Invoices are counted apart from delivery notes, so this one starts at 0001 as well.
    EXPECT_EQ(invoice.number, "RE-" + this_year() + "-0001");
    EXPECT_EQ(invoice.delivery_note_id, note.id);
    EXPECT_EQ(invoice.quote_id, quote.id);
    EXPECT_FALSE(invoice.customer_id);
    EXPECT_EQ(invoice.status, "Entwurf");
    EXPECT_DOUBLE_EQ(invoice.total, 90.0);
    EXPECT_EQ(invoice.currency, "EUR");
    EXPECT_EQ(invoice.details["delivery_number"], note.number);
    EXPECT_EQ(invoice.details["subject"], "Broschüre 2026");
    EXPECT_EQ(invoice.details["payments"], Json::array());
    // The quote's status stays with the delivery note.
    EXPECT_EQ(find<core::Quote>(quote.id)->status, "Lieferschein erstellt");
    // One entry for each document created. The change of the quote's status adds none of its own.
    EXPECT_EQ(history_labels(), (std::vector<std::string>{
                                    "Vor Lieferschein aus Offerte erstellen: OFF-2026-0001",
                                    "Vor Rechnung aus Lieferschein erstellen: " + note.number}));
    EXPECT_EQ(history()[0].snapshot["history_area"], "delivery_notes");
    EXPECT_EQ(history()[1].snapshot["history_area"], "invoices");

    // Deleting the note keeps its invoice, without the link but with the number.
    EXPECT_EQ(posted_to(location + "/delete"), "/delivery-notes");
    EXPECT_FALSE(find<core::DeliveryNote>(note.id));
    const core::Invoice kept = *find<core::Invoice>(invoice.id);
    EXPECT_FALSE(kept.delivery_note_id);
    EXPECT_EQ(kept.details["delivery_number"], note.number);
    // The deletion clears the link on the invoice, so the history entry has to hold the ids of the
    // invoices that pointed at the note.
    const auto entry = history().back();
    EXPECT_EQ(entry.label, "Vor Lieferschein löschen: " + note.number);
    EXPECT_EQ(entry.snapshot["document_relations"]["invoice_delivery_note_ids"],
              Json::array({invoice.id}));
}

TEST_P(DeliveryNoteRoutes, InvoiceTakesTheFirstStoredTotal) {
    // The sum is 40.5 + 9.5 = 50: amounts stored as text count, and rows without an amount add
    // nothing.
    const Json rows = Json::array(
        {{{"line_total", 40.5}}, {{"line_total", ""}}, {{"name", "x"}}, {{"line_total", "9.5"}}});
    struct Case {
        const char* name;
        Json details;
        double total;
        std::string currency;
    };
    // The order of the sources is the quote's total, the note's own total, the sum of the rows,
    // then 0. A stored 0 ends the search, so the first case gives 0 and not 70. The currency is
    // looked up in the same way: the quote's EUR, the note's USD, otherwise CHF.
    Case cases[] = {
        {"the quote's stored 0 is a real total",
         {{"quote_details", {{"total", 0}, {"currency", "EUR"}}}, {"total", 70}, {"items", rows}},
         0.0,
         "EUR"},
        {"the note's own total",
         {{"quote_details", {{"total", ""}}}, {"total", 70}, {"currency", "USD"}, {"items", rows}},
         70.0,
         "USD"},
        {"the rows' sum in CHF", {{"items", rows}}, 50.0, "CHF"},
        {"nothing at all", Json::object(), 0.0, "CHF"},
        {"the exact sum of 200 rows near the limit",
         {{"items", Json::array()}},
         992108017888.0,
         "CHF"},
    };
    // Fills the last case, so the index must follow if cases are added or moved. 200 ×
    // 4960540089.44 is exactly 992108017888, a sum that repeated addition of doubles can miss by
    // rounding.
    for (int i = 0; i < 200; ++i)
        cases[4].details["items"].push_back({{"line_total", 4960540089.44}});
    int n = 0;
    for (const Case& c : cases) {
        core::DeliveryNote note;
        // Only one digit is appended, so the numbers keep their four-digit form for up to nine
        // cases.
        note.number = "LS-2020-000" + std::to_string(++n);
        note.details = c.details;
        note = store(note);
        const std::string location =
            posted_to("/delivery-notes/" + std::to_string(note.id) + "/invoice");
        const core::Invoice invoice = *find<core::Invoice>(id_at_end(location));
        // EXPECT_EQ on purpose needs the exact value, where EXPECT_DOUBLE_EQ would let a small
        // rounding error pass.
        EXPECT_EQ(invoice.total, c.total) << c.name;
        EXPECT_EQ(invoice.currency, c.currency) << c.name;
        EXPECT_EQ(invoice.details["quote_number"], "") << c.name;
    }
}

TEST_P(DeliveryNoteRoutes, PagesAndOwnership) {
    const core::Quote quote = quote_fixture();
    const std::string location = posted_to("/quotes/" + std::to_string(quote.id) + "/delivery");
    auto page = get(location);
    // Ends the test when no response came, since the lines below dereference it.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Broschüre A4"), std::string::npos);
    EXPECT_NE(page->body.find("<title>Lieferschein LS-" + this_year() + "-0001 – "),
              std::string::npos);
    // Found through the copied quote's e-mail address.
    auto list = get("/delivery-notes?q=INFO@muster");
    ASSERT_TRUE(list);
    EXPECT_NE(list->body.find("LS-" + this_year() + "-0001"), std::string::npos);

    // The page is fetched with GET and the invoice route is posted to, both as the other owner.
    // Both must answer as if the note did not exist.
    for (const std::string& path : {location, location + "/invoice"}) {
        auto res = path == location ? get(path, other) : post(path, {}, other);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_NE(res->body.find("Lieferschein nicht gefunden"), std::string::npos) << path;
    }
    auto foreign_quote = post("/quotes/" + std::to_string(quote.id) + "/delivery", {}, other);
    ASSERT_TRUE(foreign_quote);
    EXPECT_EQ(foreign_quote->status, 404);
    // A foreign delete is answered with a redirect instead of 404, so the status proves nothing.
    // Only the count below shows that the note is still there.
    auto foreign_delete = post(location + "/delete", {}, other);
    ASSERT_TRUE(foreign_delete);
    EXPECT_EQ(foreign_delete->status, 303);
    EXPECT_EQ(all<core::DeliveryNote>().size(), 1u);
    EXPECT_TRUE(all<core::Invoice>().empty());
    // The one entry is from creating the delivery note. The refused requests must leave no
    // history.
    EXPECT_EQ(history().size(), 1u);
}

ZELMO_BOTH_DIALECTS(DeliveryNoteRoutes);

}  // namespace
}  // namespace zelmo::sales::testing
