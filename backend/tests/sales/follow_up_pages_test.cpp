/*
 * Reads the HTML of quote, work order, delivery note and invoice pages and compares it with what
 * the conversion, payment and delete routes answer. Each test stores a quote or an invoice,
 * fetches pages through page(), and cuts single form tags out of them with form_tag() to see
 * whether an action is offered. Posts to the routes then create the follow-up documents whose
 * pages are read next. Since a post changes the stored state, what a page offers has to be read
 * before the post that uses it up.
 */
#include <gtest/gtest.h>

#include "sales/sales_test_support.h"

// The document pages lead from one document to the next with buttons that post to the
// conversion routes, and a page offers an action only when its route accepts it.
namespace zelmo::sales::testing {
namespace {

// The braces of key and value pairs become one JSON object. The date is fixed because a later test
// looks for it in Swiss form, as 02.03.2026, and the id is the one that a payment's delete route
// carries in its path.
Json payment(std::int64_t id, double amount) {
    return {{"id", id}, {"date", "2026-03-02"}, {"amount", amount}, {"note", ""}};
}

// The opening tag of the form that posts to action, empty when the page has none.
std::string form_tag(const std::string& page, const std::string& action) {
    // The closing quote belongs to the search text, so /quotes/1 does not match a form that posts
    // to /quotes/1/delivery.
    const auto at = page.find("action=\"" + action + "\"");
    if (at == std::string::npos) return "";
    // The search runs backwards from the action to the start of its tag, so attributes written
    // before the action are part of the result too. The action must therefore stand inside a form
    // tag, and the first > after it ends the tag.
    const auto open = page.rfind("<form", at);
    const auto close = page.find('>', at);
    return page.substr(open, close - open + 1);
}

class FollowUpPages : public SalesServerTest {
  protected:
    // A missing answer gives a placeholder text instead of a null result, so a test that looks for
    // a piece of the page fails there and does not crash. The status check is an EXPECT because an
    // ASSERT cannot be used in a function that returns a value.
    std::string page(const std::string& path) {
        auto res = get(path);
        if (!res) return "<keine Antwort>";
        EXPECT_EQ(res->status, 200) << path;
        return res->body;
    }
};

TEST_P(FollowUpPages, TheQuotePageLeadsToEveryFollowUpDocument) {
    const core::Quote quote = quote_fixture();
    const std::string base = "/quotes/" + std::to_string(quote.id);
    // Fetched before any conversion, while the quote still has no work order and its button is on
    // offer.
    std::string body = page(base);
    for (const char* route : {"/work-order", "/delivery", "/invoice"}) {
        EXPECT_NE(form_tag(body, base + route).find("method=\"post\""), std::string::npos) << route;
    }

    const std::string order = posted_to(base + "/work-order");
    const std::string note = posted_to(base + "/delivery");
    const std::string invoice = posted_to(base + "/invoice");
    // Each follow-up page links back to the quote it came from.
    for (const std::string& path : {order, note, invoice}) {
        EXPECT_NE(page(path).find("href=\"" + base + "\""), std::string::npos) << path;
    }
    // A quote has one work order: the page now leads to it instead of offering another.
    body = page(base);
    EXPECT_EQ(form_tag(body, base + "/work-order"), "");
    // The number shown on the button is read from the stored record, which is found by the id at
    // the end of the path that the conversion led to.
    const core::WorkOrder stored = *find<core::WorkOrder>(id_at_end(order));
    EXPECT_NE(body.find("href=\"" + order + "\""), std::string::npos);
    EXPECT_NE(body.find("Zavovez " + stored.number + " öffnen"), std::string::npos);
    // A second delivery note stays possible after the first, unlike the work order.
    EXPECT_NE(form_tag(body, base + "/delivery"), "");

    // The delivery note leads to its invoice.
    const std::string note_page = page(note);
    EXPECT_NE(form_tag(note_page, note + "/invoice"), "");
    EXPECT_TRUE(posted_to(note + "/invoice").starts_with("/invoices/"));

    // After the quote is deleted the documents keep their number but link nowhere.
    EXPECT_EQ(posted_to(base + "/delete"), "/quotes");
    // The closing quote in the href keeps the check to the quote's own page. The quote number must
    // still be there as plain text, though the record it came from is gone.
    for (const std::string& path : {order, note, invoice}) {
        const std::string shown = page(path);
        EXPECT_EQ(shown.find("href=\"" + base + "\""), std::string::npos) << path;
        EXPECT_NE(shown.find("OFF-2026-0001"), std::string::npos) << path;
    }
}

// For each invoice state: the remaining-amount form and the payment form are on the page
// exactly when their route accepts a post.
TEST_P(FollowUpPages, TheInvoicePageOffersOnlyWhatItsRoutesAccept) {
    // The fields are filled by position in the table below, so a new field has to keep the order
    // of the rows.
    struct Case {
        const char* name;
        Json payments;
        const char* status;
        bool transferred;
        bool remaining_allowed;
        bool payment_allowed;
    };
    const std::vector<Case> cases = {
        {"unbezahlt", Json::array(), "Offen", false, false, true},
        {"teilbezahlt", Json::array({payment(1, 50)}), "Teilbezahlt", false, true, true},
        {"bezahlt", Json::array({payment(1, 108.10)}), "Bezahlt", false, false, false},
        {"storniert", Json::array({payment(1, 50)}), "Storniert", false, false, false},
        {"übertragen", Json::array({payment(1, 50)}), "Teilbezahlt", true, false, false},
    };
    // Stands outside the loop so that the numbering runs on across the cases. Two invoices for
    // each of five cases give RE-2020-011 to RE-2020-0110, with none used twice.
    int n = 0;
    for (const Case& c : cases) {
        // One invoice per route, both in the state of the case: a post changes the state.
        const auto make = [&] {
            core::Invoice invoice =
                invoice_fixture(100, c.payments, c.status, "RE-2020-01" + std::to_string(++n));
            // The payments and the status equal those of the partly paid case, so the transfer
            // entries alone must close both forms. The amount is what was left open: 108.10 less
            // the 50 paid is 58.10.
            if (c.transferred) {
                invoice.details["remaining_invoice_id"] = 999;
                invoice.details["remaining_transferred_amount"] = 58.10;
                invoice = store(invoice);
            }
            return "/invoices/" + std::to_string(invoice.id);
        };
        const std::string first = make();
        const std::string second = make();
        // Both pages are read before either post, while the invoices are still in the state of the
        // case.
        EXPECT_EQ(!form_tag(page(first), first + "/remaining-invoice").empty(), c.remaining_allowed)
            << c.name;
        EXPECT_EQ(!form_tag(page(second), second + "/payments").empty(), c.payment_allowed)
            << c.name;

        auto remaining = post(first + "/remaining-invoice");
        ASSERT_TRUE(remaining) << c.name;
        EXPECT_EQ(remaining->status == 303, c.remaining_allowed) << c.name << remaining->body;
        // One cent is less than what is open on an unpaid or partly paid invoice, so the amount
        // gives no reason to refuse it there.
        auto paid = post(second + "/payments", {{"amount", "0.01"}});
        ASSERT_TRUE(paid) << c.name;
        EXPECT_EQ(paid->status == 303, c.payment_allowed) << c.name << paid->body;
    }
}

// Every delete on the document pages asks first, in the one way the pages share.
TEST_P(FollowUpPages, EveryDeleteAsksFirst) {
    const core::Quote quote = quote_fixture();
    const std::string quote_base = "/quotes/" + std::to_string(quote.id);
    const std::string order = posted_to(quote_base + "/work-order");
    const std::string note = posted_to(quote_base + "/delivery");
    // The payment has id 1, which puts the form for /payments/1/delete on the invoice page.
    const core::Invoice invoice = invoice_fixture(100, Json::array({payment(1, 20)}));
    const std::string invoice_base = "/invoices/" + std::to_string(invoice.id);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {quote_base, quote_base + "/delete"},
        {order, order + "/delete"},
        {note, note + "/delete"},
        {invoice_base, invoice_base + "/delete"},
        {invoice_base, invoice_base + "/payments/1/delete"},
    };
    for (const auto& [path, action] : cases) {
        const std::string tag = form_tag(page(path), action);
        // Stops at a missing form, since the checks after it would only look at an empty tag.
        ASSERT_NE(tag, "") << action;
        EXPECT_NE(tag.find(" data-confirm=\""), std::string::npos) << tag;
        EXPECT_EQ(tag.find("onsubmit"), std::string::npos) << tag;
    }
}

TEST_P(FollowUpPages, NetAmountsSayExclusiveOfVatAndDatesAreSwiss) {
    core::Quote quote = quote_fixture();
    // A day above 12 cannot be taken for a month, so 15.01.2027 shows the order clearly.
    quote.details["valid_until"] = "2027-01-15";
    quote = store(quote);
    const std::string body = page("/quotes/" + std::to_string(quote.id));
    EXPECT_NE(body.find("<dt>Total exkl. MWST</dt>"), std::string::npos);
    EXPECT_NE(body.find("<dd>15.01.2027</dd>"), std::string::npos);
    // The bare label must be gone. The full label does not match here, because a space follows the
    // word and not a tag.
    EXPECT_EQ(body.find(">Total<"), std::string::npos);
    EXPECT_NE(page("/quotes").find("Total exkl. MWST"), std::string::npos);

    const core::Invoice invoice = invoice_fixture(100, Json::array({payment(1, 20)}));
    const std::string invoice_page = page("/invoices/" + std::to_string(invoice.id));
    EXPECT_NE(invoice_page.find(">02.03.2026</td>"), std::string::npos);
    EXPECT_NE(invoice_page.find("<dd>31.12.2999</dd>"), std::string::npos);
}

// What the pages show must add up: 2500 at CHF 0.185 is the 462.50 beside it, the print run
// reads 2500 rather than 2500.0, and the discount row carries its amount.
TEST_P(FollowUpPages, AmountsAndQuantitiesReadAsTheArithmetic) {
    // The figures fit together: 2500 x 0.185 = 462.50, and 100.00 - 12.50 = 87.50. Their sum is
    // the subtotal 550.00, 10 % of it is 55.00, and 495.00 remains as the total. The quantity 2501
    // is 2500 + 1. Whoever changes one of these values must change the others and the expected
    // texts with it.
    core::Quote quote = quote_fixture();
    quote.quantity = 2501.0;
    quote.items = Json::array({{{"item_kind", "article"},
                                {"name", "Flyer A6"},
                                {"quantity", 2500.0},
                                {"unit_label", "Stück"},
                                {"unit_price", 0.185},
                                {"line_total", 462.5}},
                               {{"item_kind", "article"},
                                {"name", "Plakat"},
                                {"quantity", 1.0},
                                {"unit_label", "Stück"},
                                {"unit_price", 100.0},
                                {"base_line_total", 100.0},
                                {"adjustment_amount", -12.5},
                                {"adjustment_label", "Rabatt CHF 12.50"},
                                {"line_total", 87.5}}});
    quote.total = 495.0;
    quote.details["calculation_subtotal"] = 550.0;
    quote.details["global_adjustment_kind"] = "discount";
    quote.details["global_adjustment_mode"] = "percent";
    quote.details["global_adjustment_value"] = 10.0;
    quote.details["global_adjustment_amount"] = -55.0;
    quote.details["global_adjustment_label"] = "Rabatt 10.00 %";
    quote.details["quantity_position"] = {
        {"label", "Auflage"}, {"value", 2501.0}, {"unit", "Stück"}, {"source", "Offerte"}};
    quote = store(quote);
    const std::string base = "/quotes/" + std::to_string(quote.id);

    const std::string quote_page = page(base);
    for (const std::string piece :
         {"<td class=\"number\">CHF 0.185</td>", "<td class=\"number\">CHF 462.50</td>",
          "<td class=\"number\">CHF 100.00</td>", "value=\"2500\"", "<dd>2501 Stück</dd>",
          "Rabatt CHF 12.50: CHF -12.50",
          "<th colspan=\"3\">Rabatt 10.00 %</th><td class=\"number\">CHF -55.00</td>",
          "<td class=\"number\">CHF 550.00</td>", "<strong>CHF 495.00</strong>",
          "id=\"quantity_position_value\" name=\"quantity_position_value\" value=\"2501\""})
        EXPECT_NE(quote_page.find(piece), std::string::npos) << piece;
    // Catches a unit price cut to two decimals. The < is needed, because CHF 0.18 is also the
    // beginning of the correct CHF 0.185.
    EXPECT_EQ(quote_page.find("CHF 0.18<"), std::string::npos);
    EXPECT_EQ(quote_page.find("2500.0"), std::string::npos);
    EXPECT_EQ(quote_page.find("2501.0"), std::string::npos);

    const std::string order = page(posted_to(base + "/work-order"));
    const std::string note = page(posted_to(base + "/delivery"));
    const std::string invoice = page(posted_to(base + "/invoice"));
    // The three follow-up documents take over the quote's lines, so each must show the same
    // quantities and prices, again without a trailing .0.
    for (const std::string* body : {&order, &note, &invoice}) {
        EXPECT_NE(body->find("<td class=\"number\">2500 Stück</td>"), std::string::npos);
        EXPECT_NE(body->find("<td class=\"number\">CHF 0.185</td>"), std::string::npos);
        EXPECT_NE(body->find("<td class=\"number\">CHF 462.50</td>"), std::string::npos);
        EXPECT_NE(body->find("<td class=\"number\">1 Stück</td>"), std::string::npos);
        EXPECT_EQ(body->find(".0 Stück"), std::string::npos);
    }
    // The work order shows the quantity in an input field, the delivery note as plain text, so the
    // two are looked up differently.
    EXPECT_NE(order.find("name=\"quantity_position_value\" value=\"2501\""), std::string::npos);
    EXPECT_NE(note.find("<dt>Menge</dt><dd>2501</dd>"), std::string::npos);
}

// Tests written with TEST_P run only when their suite is instantiated.
ZELMO_BOTH_DIALECTS(FollowUpPages);

}  // namespace
}  // namespace zelmo::sales::testing
