/*
 * Drives the invoice routes over HTTP and checks the answer, the stored invoice and the history
 * entry of each change. Most tests store an invoice through invoice_fixture, post a form to one of
 * its routes and read the result back with reload, while refusals go through expect_refused, which
 * also proves that nothing was written. Amounts are net in the fixtures and include 8.1 % tax when
 * paid, so a total of 100 means 108.10 payable. Steps within a test build on each other: payment
 * ids, history entries and statuses depend on the posts before them.
 */
#include <gtest/gtest.h>

#include "app/sales/invoices/payment_status.h"
#include "sales/sales_test_support.h"

namespace zelmo::sales::testing {
namespace {

// Builds an entry in the form in which payments are stored, for invoices that start with payments.
// It bypasses the payment route, so no status is worked out and no history entry is written; the
// caller passes a fitting status itself.
Json payment(std::int64_t id, double amount, std::string date = "2026-03-02") {
    return {{"id", id}, {"date", std::move(date)}, {"amount", amount}, {"note", ""}};
}

class InvoiceRoutes : public SalesServerTest {
  protected:
    // The result is dereferenced without a check, so this is only for invoices that must still
    // exist. Tests that expect a deleted one call find and look at the empty result.
    core::Invoice reload(const core::Invoice& invoice) { return *find<core::Invoice>(invoice.id); }
    // Pass the invoice as it is stored right now as the last argument, because it is compared as a
    // whole after the request. A test that has made an accepted change must reload first. The
    // ASSERT leaves only this helper, so the calling test goes on after a missing answer.
    void expect_refused(const std::string& path, const httplib::Params& form, int status,
                        const std::string& message, const core::Invoice& unchanged) {
        const auto before = history().size();
        auto res = post(path, form);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, status) << path;
        EXPECT_NE(res->body.find(message), std::string::npos) << path << ": " << res->body;
        EXPECT_EQ(reload(unchanged), unchanged) << path;
        EXPECT_EQ(history().size(), before) << path << ": the history entry went with it";
    }
};

TEST_P(InvoiceRoutes, InvoiceFromQuoteCopiesTheQuoteAndNumbersPerOwner) {
    const core::Quote quote = quote_fixture();
    const std::string first = posted_to("/quotes/" + std::to_string(quote.id) + "/invoice");
    // A quote may be invoiced more than once. The second post makes a further invoice with the
    // next number and does not return the first one.
    const std::string second = posted_to("/quotes/" + std::to_string(quote.id) + "/invoice");
    ASSERT_TRUE(first.starts_with("/invoices/")) << first;
    const core::Invoice invoice = *find<core::Invoice>(id_at_end(first));
    EXPECT_EQ(invoice.owner_id, user);
    EXPECT_EQ(invoice.number, "RE-" + this_year() + "-0001");
    EXPECT_EQ(find<core::Invoice>(id_at_end(second))->number, "RE-" + this_year() + "-0002");
    EXPECT_EQ(invoice.quote_id, quote.id);
    EXPECT_EQ(invoice.customer, "Muster AG");
    EXPECT_EQ(invoice.title, "Broschüre");
    EXPECT_EQ(invoice.status, "Entwurf");
    EXPECT_DOUBLE_EQ(invoice.total, 100.0);
    std::vector<std::string> keys;
    for (auto it = invoice.details.begin(); it != invoice.details.end(); ++it)
        keys.push_back(it.key());
    // Comparing vectors checks the order of the keys as well as their names. Details must keep the
    // order of insertion: sorted by name, "calculation_subtotal" would come first.
    EXPECT_EQ(keys, (std::vector<std::string>{"subject", "customer_email", "tax_mode", "tax_rate",
                                              "calculation_subtotal", "quote_number", "items",
                                              "due_date", "payments"}));
    EXPECT_EQ(invoice.details["quote_number"], "OFF-2026-0001");
    EXPECT_EQ(invoice.details["items"], quote.items);
    // The default term is 30 days from the local date. Adding days to sys_days crosses month and
    // year ends correctly, which changing the day field would not.
    EXPECT_EQ(invoice.details["due_date"],
              iso_date(std::chrono::year_month_day{std::chrono::sys_days{local_today()} +
                                                   std::chrono::days{30}}));
    EXPECT_EQ(find<core::Quote>(quote.id)->status, "Rechnung erstellt");
    // Two invoices were made, so there are two entries, each written under the label of the state
    // before the change.
    const auto entries = history();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "Vor Rechnung aus Offerte erstellen: OFF-2026-0001");
    EXPECT_EQ(entries[0].snapshot["history_area"], "invoices");

    // Another user's quote is not found, and nothing is stored.
    auto foreign = post("/quotes/" + std::to_string(quote.id) + "/invoice", {}, other);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 404);
    EXPECT_NE(foreign->body.find("Offerte nicht gefunden"), std::string::npos);
    EXPECT_EQ(all<core::Invoice>().size(), 2u);
    EXPECT_EQ(history().size(), 2u);
}

// Follows one invoice of 108.10 through its statuses: draft, partly paid after 50.00, paid after
// 58.10 more, partly paid again once the first payment is deleted, and open when none is left.
TEST_P(InvoiceRoutes, PaymentsMoveTheStatus) {
    const core::Invoice invoice = invoice_fixture(100, Json::array(), "Entwurf");
    const std::string base = "/invoices/" + std::to_string(invoice.id);
    // The amount may use a decimal comma, and the note is stored without the blanks around it.
    EXPECT_EQ(posted_to(base + "/payments",
                        {{"amount", "50,00"}, {"payment_date", "2026-03-02"}, {"note", " Bank "}}),
              base);
    core::Invoice stored = reload(invoice);
    EXPECT_EQ(stored.status, "Teilbezahlt");
    EXPECT_EQ(
        stored.details["payments"],
        Json::array({{{"id", 1}, {"date", "2026-03-02"}, {"amount", 50.0}, {"note", "Bank"}}}));
    EXPECT_EQ(history_labels(), std::vector<std::string>{"Vor Zahlung erfassen: RE-2020-0001"});
    // The entry holds the invoice as it was before the payment.
    EXPECT_EQ(history()[0].snapshot["invoices"][0]["status"], "Entwurf");

    // 58.10 open: one cent more is refused, 58.104 is 58.10 and settles it.
    expect_refused(base + "/payments", {{"amount", "58.11"}}, 400,
                   "Der Zahlungsbetrag ist höher als der offene Rechnungsbetrag.", stored);
    EXPECT_EQ(posted_to(base + "/payments", {{"amount", "58.104"}}), base);
    stored = reload(invoice);
    EXPECT_EQ(stored.status, "Bezahlt");
    // The second form had no payment_date field, so today is stored. A field that is present but
    // empty is refused instead, as RefusedPaymentsStoreNothing shows.
    EXPECT_EQ(stored.details["payments"][1]["date"], iso_date(local_today()));
    EXPECT_DOUBLE_EQ(stored.details["payments"][1]["amount"].get<double>(), 58.10);
    expect_refused(base + "/payments", {{"amount", "0.01"}}, 400,
                   "Der Zahlungsbetrag ist höher als der offene Rechnungsbetrag.", stored);

    // Deleting the first payment opens the rest again.
    EXPECT_EQ(posted_to(base + "/payments/1/delete"), base);
    stored = reload(invoice);
    EXPECT_EQ(stored.status, "Teilbezahlt");
    // The payment that is left keeps its id 2 although it now stands first. The next delete must
    // therefore use 2, since the path names an id and not the place in the list.
    ASSERT_EQ(stored.details["payments"].size(), 1u);
    EXPECT_EQ(stored.details["payments"][0]["id"], 2);
    EXPECT_EQ(history_labels().back(), "Vor Zahlung löschen: RE-2020-0001");
    expect_refused(base + "/payments/7/delete", {}, 404, "Zahlung nicht gefunden", stored);
    // After the only payment is deleted a draft reads "Offen", not "Entwurf".
    EXPECT_EQ(posted_to(base + "/payments/2/delete"), base);
    EXPECT_EQ(reload(invoice).status, "Offen");
}

TEST_P(InvoiceRoutes, RefusedPaymentsStoreNothing) {
    const core::Invoice invoice = invoice_fixture(100);
    const std::string path = "/invoices/" + std::to_string(invoice.id) + "/payments";
    const std::string not_positive = "Der Zahlungsbetrag muss grösser als null sein.";
    // A missing or empty amount reads as zero, and 0.004 rounds to zero, so these share the
    // message for amounts that are not positive. 1e400 is beyond the range of a double and counts
    // as no number. Two million million can be read despite its apostrophes and also exceeds the
    // open amount, so its message shows that the upper limit is checked first.
    const std::vector<std::pair<httplib::Params, std::string>> cases = {
        {{}, not_positive},
        {{{"amount", ""}}, not_positive},
        {{{"amount", "0"}}, not_positive},
        {{{"amount", "0.004"}}, not_positive},
        {{{"amount", "-5"}}, not_positive},
        {{{"amount", "abc"}}, "Der Zahlungsbetrag ist keine Zahl."},
        {{{"amount", "zwanzig"}}, "Der Zahlungsbetrag ist keine Zahl."},
        {{{"amount", "nan"}}, "Der Zahlungsbetrag ist keine Zahl."},
        {{{"amount", "inf"}}, "Der Zahlungsbetrag ist keine Zahl."},
        {{{"amount", "1e400"}}, "Der Zahlungsbetrag ist keine Zahl."},
        {{{"amount", "1,2,3"}}, "Der Zahlungsbetrag ist keine Zahl."},
        {{{"amount", "2'000'000'000'000"}},
         "Der Zahlungsbetrag ist zu gross: höchstens 1'000'000'000'000 sind möglich."},
        {{{"amount", "10"}, {"payment_date", ""}}, "Das Zahlungsdatum ist ungültig."},
        {{{"amount", "10"}, {"payment_date", "2026-13-01"}}, "Das Zahlungsdatum ist ungültig."},
        {{{"amount", "10"}, {"payment_date", "1.3.2026"}}, "Das Zahlungsdatum ist ungültig."},
        {{{"amount", "1000"}}, "Der Zahlungsbetrag ist höher als der offene Rechnungsbetrag."},
    };
    // All cases share one invoice, which works because each call proves it unchanged before the
    // next one starts.
    for (const auto& [form, message] : cases) expect_refused(path, form, 400, message, invoice);

    // 10 would fit into the 108.10 that is open, so the cancelled status is the only reason left
    // for this refusal.
    const core::Invoice cancelled =
        invoice_fixture(100, Json::array(), "Storniert", "RE-2020-0002");
    expect_refused("/invoices/" + std::to_string(cancelled.id) + "/payments", {{"amount", "10"}},
                   400, "Für eine stornierte Rechnung kann keine Zahlung erfasst werden.",
                   cancelled);
}

TEST_P(InvoiceRoutes, PaymentIdsFollowTheHighestAndPositionsStandInForMissingOnes) {
    core::Invoice invoice = invoice_fixture(100, Json::array({payment(1, 10), payment(2, 10)}));
    const std::string base = "/invoices/" + std::to_string(invoice.id);
    posted_to(base + "/payments/2/delete");
    posted_to(base + "/payments", {{"amount", "1"}});
    // With payment 2 deleted the highest id is 1, so the new payment takes 2 again. An id is
    // unique within the present list but may have belonged to a deleted payment.
    EXPECT_EQ(reload(invoice).details["payments"][1]["id"], 2);
    posted_to(base + "/payments/1/delete");
    posted_to(base + "/payments", {{"amount", "1"}});
    // Only id 2 is left before this payment, so the highest plus one gives 3. Counting the entries
    // instead would give 2 and clash with the one that is there.
    EXPECT_EQ(reload(invoice).details["payments"][1]["id"], 3);

    // Stored without ids: the page shows each by its position, and that position deletes
    // the payment shown in that row, also when a stray entry stands before it.
    const core::Invoice legacy =
        invoice_fixture(100,
                        Json::array({"kein Eintrag",
                                     {{"date", "2026-03-01"}, {"amount", 10}, {"note", "erste"}},
                                     {{"date", "2026-03-05"}, {"amount", 20}, {"note", "zweite"}}}),
                        "Offen", "RE-2020-0002");
    // Positions start at 1 and count the stray text too: "kein Eintrag" is 1, "erste" is 2 and
    // "zweite" is 3. Leaving the stray entry out of the count would shift the links, and a delete
    // would hit the wrong payment.
    const std::string legacy_base = "/invoices/" + std::to_string(legacy.id);
    auto page = get(legacy_base);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(legacy_base + "/payments/3/delete"), std::string::npos);
    EXPECT_EQ(posted_to(legacy_base + "/payments/3/delete"), legacy_base);
    // The delete also tidies the list: the stray text is gone, and "erste" now carries its former
    // position 2 as a real id. The id shown on the page thus stays valid after the list has become
    // shorter.
    const Json left = reload(legacy).details["payments"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["note"], "erste");
    EXPECT_EQ(left[0]["id"], 2);
    // A new payment does not take an id a shown payment already has.
    posted_to(legacy_base + "/payments", {{"amount", "5"}});
    // The list held one payment with id 2, so the next id is 3; the number of entries plus one
    // would have repeated 2.
    EXPECT_EQ(reload(legacy).details["payments"][1]["id"], 3);
}

TEST_P(InvoiceRoutes, RemainingInvoiceCarriesTheExactRest) {
    const core::Invoice source = invoice_fixture(100, Json::array({payment(1, 50)}));
    const std::string location =
        posted_to("/invoices/" + std::to_string(source.id) + "/remaining-invoice",
                  {{"due_date", "2026-05-31"}});
    ASSERT_TRUE(location.starts_with("/invoices/")) << location;
    const core::Invoice remaining = *find<core::Invoice>(id_at_end(location));
    // The source is numbered in 2020, while the new invoice gets the first number of the current
    // year, so the sequence starts anew with the year.
    EXPECT_EQ(remaining.number, "RE-" + this_year() + "-0001");
    EXPECT_EQ(remaining.title, "Restbetrag Broschüre");
    EXPECT_EQ(remaining.status, "Entwurf");
    // 108.10 less 50.00 leaves 58.10. Divided by 1.081 that is 53.7465, rounded to 53.75 net, and
    // 53.75 with tax is 58.10375, so 58.10 again. The rest is met exactly and the adjustment stays
    // at 0.00.
    EXPECT_DOUBLE_EQ(remaining.total, 53.75);
    const Json& details = remaining.details;
    EXPECT_EQ(details["source_invoice_id"], source.id);
    EXPECT_EQ(details["source_invoice_number"], "RE-2020-0001");
    EXPECT_EQ(details["subject"], "Restbetrag aus Rechnung RE-2020-0001");
    EXPECT_DOUBLE_EQ(details["rounding_adjustment_amount"].get<double>(), 0.0);
    EXPECT_EQ(details["rounding_adjustment_label"], "Rundungsausgleich");
    EXPECT_EQ(details["payment_terms"], "30 Tage netto");
    EXPECT_EQ(details["due_date"], "2026-05-31");
    // The 50.00 already paid stays with the source. Carried over as a payment it would be deducted
    // a second time, as the new total is already the rest.
    EXPECT_EQ(details["payments"], Json::array());
    ASSERT_EQ(details["items"].size(), 1u);
    EXPECT_EQ(details["items"][0]["description"], "Offener Betrag nach Teilzahlung von CHF 50.00.");
    EXPECT_DOUBLE_EQ(details["items"][0]["line_total"].get<double>(), 53.75);
    EXPECT_EQ(invoice_payment_summary(remaining, core::PdfSettings{}).payable, 58.10);

    // The source keeps both the id of the new invoice and the amount carried over. The amount
    // counts against what is open, which is why the payment of 1 further down is refused although
    // only 50.00 was ever paid.
    const core::Invoice updated = reload(source);
    EXPECT_EQ(updated.status, "Restbetrag übertragen");
    EXPECT_EQ(updated.details["remaining_invoice_id"], remaining.id);
    EXPECT_DOUBLE_EQ(updated.details["remaining_transferred_amount"].get<double>(), 58.10);
    // One entry covers the whole step, the new invoice as well as the change of the source.
    EXPECT_EQ(
        history_labels(),
        std::vector<std::string>{"Vor Restbetragsrechnung aus Rechnung erstellen: RE-2020-0001"});

    // A second time, and a payment on the carried rest, are refused.
    expect_refused("/invoices/" + std::to_string(source.id) + "/remaining-invoice", {}, 400,
                   "Der Restbetrag wurde bereits auf eine neue Rechnung übertragen.", updated);
    expect_refused("/invoices/" + std::to_string(source.id) + "/payments", {{"amount", "1"}}, 400,
                   "Der Zahlungsbetrag ist höher als der offene Rechnungsbetrag.", updated);

    // Deleting the remaining invoice opens the source's rest again.
    EXPECT_EQ(posted_to("/invoices/" + std::to_string(remaining.id) + "/delete"), "/invoices");
    EXPECT_FALSE(find<core::Invoice>(remaining.id));
    const core::Invoice reopened = reload(source);
    // With both transfer fields removed, the status follows the payments again: 50.00 of 108.10 is
    // paid.
    EXPECT_EQ(reopened.status, "Teilbezahlt");
    EXPECT_FALSE(reopened.details.contains("remaining_invoice_id"));
    EXPECT_FALSE(reopened.details.contains("remaining_transferred_amount"));
}

TEST_P(InvoiceRoutes, RemainingInvoiceOfAnUnreachableRestGetsAnAdjustment) {
    // 108.10 payable, 98.02 paid: 10.08 open, which no net total reaches at 8.1 %.
    const core::Invoice source = invoice_fixture(100, Json::array({payment(1, 98.02)}));
    const std::string location =
        posted_to("/invoices/" + std::to_string(source.id) + "/remaining-invoice");
    const core::Invoice remaining = *find<core::Invoice>(id_at_end(location));
    // 9.32 net gives 10.07 with tax and 9.33 gives 10.09, so 10.08 lies between two reachable
    // amounts. The lower net is taken and 0.01 is added as the adjustment.
    EXPECT_DOUBLE_EQ(remaining.total, 9.32);
    EXPECT_DOUBLE_EQ(remaining.details["rounding_adjustment_amount"].get<double>(), 0.01);
    EXPECT_DOUBLE_EQ(invoice_payment_summary(remaining, core::PdfSettings{}).payable, 10.08);
    EXPECT_EQ(remaining.details["due_date"],
              iso_date(std::chrono::year_month_day{std::chrono::sys_days{local_today()} +
                                                   std::chrono::days{30}}));
    // Its own adjustment does not count when its rest goes on once more.
    posted_to("/invoices/" + std::to_string(remaining.id) + "/payments", {{"amount", "5"}});
    // 10.08 less 5.00 leaves 5.08, and 4.70 net reaches that with tax without any adjustment. Had
    // the 0.01 been carried along, the third invoice would come to 5.09.
    const std::string next =
        posted_to("/invoices/" + std::to_string(remaining.id) + "/remaining-invoice");
    const core::Invoice third = *find<core::Invoice>(id_at_end(next));
    EXPECT_DOUBLE_EQ(invoice_payment_summary(third, core::PdfSettings{}).payable, 5.08);
}

TEST_P(InvoiceRoutes, RemainingInvoiceRefusals) {
    const std::string partial_only =
        "Eine Restbetragsrechnung ist nur bei einer Teilzahlung möglich.";
    const core::Invoice unpaid = invoice_fixture(100);
    const core::Invoice paid =
        invoice_fixture(100, Json::array({payment(1, 108.10)}), "Bezahlt", "RE-2020-0002");
    // This invoice is partly paid like the one that qualifies, so its refusal can only come from
    // the cancelled status, which has a message of its own.
    const core::Invoice cancelled =
        invoice_fixture(100, Json::array({payment(1, 50)}), "Storniert", "RE-2020-0003");
    const core::Invoice partial =
        invoice_fixture(100, Json::array({payment(1, 50)}), "Teilbezahlt", "RE-2020-0004");
    const auto path = [](const core::Invoice& invoice) {
        return "/invoices/" + std::to_string(invoice.id) + "/remaining-invoice";
    };
    expect_refused(path(unpaid), {}, 400, partial_only, unpaid);
    expect_refused(path(paid), {}, 400, partial_only, paid);
    expect_refused(path(cancelled), {}, 400,
                   "Aus einer stornierten Rechnung kann keine Restbetragsrechnung erstellt werden.",
                   cancelled);
    // An empty due date is refused, whereas a form without the field gets the 30-day default.
    // 2026-02-30 has the right form but is no day in the calendar.
    for (const char* due : {"", "2026-02-30", "morgen"}) {
        expect_refused(path(partial), {{"due_date", due}}, 400,
                       "Das Fälligkeitsdatum ist ungültig.", partial);
    }
    // The four fixtures are the only invoices: none of the refused requests left a new one behind,
    // which comparing the source alone would not show.
    EXPECT_EQ(all<core::Invoice>().size(), 4u);
}

TEST_P(InvoiceRoutes, DueDateAndStatus) {
    const core::Invoice invoice =
        invoice_fixture(100, Json::array({payment(1, 50)}), "Teilbezahlt");
    const std::string base = "/invoices/" + std::to_string(invoice.id);
    for (const char* due : {"", "31.12.2026", "2026-04-31"}) {
        expect_refused(base + "/due-date", {{"due_date", due}}, 400,
                       "Das Fälligkeitsdatum ist ungültig.", invoice);
    }
    // There is no default here: a missing due date is refused just like an empty one, unlike when
    // a remaining invoice is made.
    expect_refused(base + "/due-date", {}, 400, "Das Fälligkeitsdatum ist ungültig.", invoice);
    // Blanks around the value are trimmed and the time of day is cut off, so only the date is
    // stored.
    EXPECT_EQ(posted_to(base + "/due-date", {{"due_date", " 2020-01-31T08:00:00 "}}), base);
    core::Invoice stored = reload(invoice);
    EXPECT_EQ(stored.details["due_date"], "2020-01-31");
    // 50.00 is paid, but the due date has passed with 58.10 still open, and overdue takes
    // precedence over partly paid.
    EXPECT_EQ(stored.status, "Überfällig");
    EXPECT_EQ(history_labels().back(), "Vor Zahlungsfrist ändern: RE-2020-0001");

    // "Bezahlt" and "Entwurf" are real statuses but cannot be set through this route, and the
    // spelling must match exactly, so lower-case "offen" is refused too.
    for (const char* status : {"", "Bezahlt", "offen", "Entwurf"}) {
        expect_refused(base + "/status", {{"status", status}}, 400, "Ungültiger Rechnungsstatus",
                       stored);
    }
    EXPECT_EQ(posted_to(base + "/status", {{"status", "Storniert"}}), base);
    EXPECT_EQ(reload(invoice).status, "Storniert");
    EXPECT_EQ(history_labels().back(), "Vor Rechnungsstatus ändern: RE-2020-0001");
    // The list keeps a cancelled invoice cancelled.
    ASSERT_TRUE(get("/invoices"));
    EXPECT_EQ(reload(invoice).status, "Storniert");
    EXPECT_EQ(posted_to(base + "/status", {{"status", "Automatisch"}}), base);
    EXPECT_EQ(reload(invoice).status, "Überfällig");
    // "Offen" is not stored as given. The status is worked out again from payments and due date,
    // and the date in 2020 still makes the invoice overdue.
    EXPECT_EQ(posted_to(base + "/status", {{"status", "Offen"}}), base);
    EXPECT_EQ(reload(invoice).status, "Überfällig");

    // "Offen" takes a draft out of "Entwurf": from now on it follows its payments.
    const core::Invoice draft = invoice_fixture(100, Json::array(), "Entwurf", "RE-2020-0002");
    posted_to("/invoices/" + std::to_string(draft.id) + "/status", {{"status", "Offen"}});
    EXPECT_EQ(reload(draft).status, "Offen");
}

// The pages show the status the payments and the due date give; a reading route stores it
// not (the changes of payments, due date and status do).
TEST_P(InvoiceRoutes, ListAndPageShowTheCurrentStatusStoreNothingAndFilter) {
    // Both invoices are stored as "Offen" although their data say otherwise: one is past its due
    // date, the other has its 108.10 paid. The status shown must therefore be worked out while
    // reading.
    core::Invoice overdue = invoice_fixture(100);
    overdue.details["due_date"] = "2020-01-01";
    overdue = store(overdue);
    const core::Invoice paid =
        invoice_fixture(100, Json::array({payment(1, 108.10)}), "Offen", "RE-2020-0002");
    auto list = get("/invoices");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_NE(list->body.find("Überfällig"), std::string::npos);
    EXPECT_NE(list->body.find("Bezahlt"), std::string::npos);
    EXPECT_EQ(reload(overdue).status, "Offen");
    EXPECT_EQ(reload(paid).status, "Offen");
    EXPECT_NE(list->body.find("RE-2020-0001"), std::string::npos);
    EXPECT_NE(list->body.find("CHF 108.10"), std::string::npos);
    EXPECT_TRUE(history().empty()) << "a page stores no history entry";

    // The search text decodes to " bezahlt " and has to match without its blanks and regardless of
    // case. As the stored status is "Offen", a hit proves that the filter looks at the status
    // shown, not the stored one.
    auto filtered = get("/invoices?q=%20bezahlt%20");
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->body.find("RE-2020-0001"), std::string::npos);
    EXPECT_NE(filtered->body.find("RE-2020-0002"), std::string::npos);

    auto page = get("/invoices/" + std::to_string(paid.id));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    for (const char* text :
         {"Rechnung RE-2020-0002", "CHF 108.10", "Bezahlt", "/pdf/download", "/word"}) {
        EXPECT_NE(page->body.find(text), std::string::npos) << text;
    }
    // Another user sees neither the invoices nor their page.
    auto foreign_list = get("/invoices", other);
    ASSERT_TRUE(foreign_list);
    EXPECT_EQ(foreign_list->body.find("RE-2020-0001"), std::string::npos);
}

TEST_P(InvoiceRoutes, PageWarnsBeforeAPdfWithoutAPayableBillIsSent) {
    // The creditor address has a street but no postcode and town, which is what the bill lacks.
    // The settings belong to the same user as the invoices, since they are kept per owner.
    core::PdfSettings settings;
    settings.owner_id = user;
    settings.document_options = {{"bank_iban", "CH44 3199 9123 0008 8901 2"},
                                 {"bank_creditor_name", "Muster AG"},
                                 {"bank_creditor_address", "Bahnhofstrasse 1"}};
    // The stored settings are taken back so that the later store changes this same record.
    settings = store(settings);
    const core::Invoice open = invoice_fixture(100);
    const core::Invoice paid =
        invoice_fixture(100, Json::array({payment(1, 108.10)}), "Offen", "RE-2020-0002");
    const std::string warning =
        "Keine QR-Rechnung möglich: PLZ und Ort des Zahlungsempfängers fehlen.";
    auto page = get("/invoices/" + std::to_string(open.id));
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(warning), std::string::npos) << page->body;
    // A paid invoice has no bill to make.
    auto settled = get("/invoices/" + std::to_string(paid.id));
    ASSERT_TRUE(settled);
    // The settings are still incomplete at this point, so the missing warning is due to the
    // payment alone. Mending the address first would make this check meaningless.
    EXPECT_EQ(settled->body.find("invoice-bill-problem"), std::string::npos);

    // Once the second line names postcode and town the warning goes away; the country prefix in
    // "CH-8001" does not stand in the way.
    settings.document_options["bank_creditor_address"] = "Bahnhofstrasse 1\nCH-8001 Zürich";
    store(settings);
    auto mended = get("/invoices/" + std::to_string(open.id));
    ASSERT_TRUE(mended);
    EXPECT_EQ(mended->body.find("invoice-bill-problem"), std::string::npos);
}

// What the QR bill leaves out of the customer's name and address is said on the page;
// an ordinary address, and an invoice without a bill, say nothing.
TEST_P(InvoiceRoutes, PageNamesWhatTheBillLeavesOutOfTheAddress) {
    core::PdfSettings settings;
    settings.owner_id = user;
    settings.document_options = {{"bank_iban", "CH44 3199 9123 0008 8901 2"},
                                 {"bank_creditor_name", "Druckerei Muster AG"},
                                 {"bank_creditor_address", "Werkstrasse 5\n8400 Winterthur"}};
    store(settings);
    struct Case {
        const char* address;
        Json payments;
        std::vector<std::string> notice;  // empty: no notice
    };
    // A comma separates address lines as well as a line break does. An additional line is the only
    // part dropped, while a foreign postcode leaves out the customer's whole name and address. The
    // last case repeats that foreign address on a paid invoice, so its silence comes from there
    // being no bill.
    const Case cases[] = {
        {"Bahnhofstrasse 1\n8001 Zürich", Json::array(), {}},
        {"Bahnhofstrasse 1, 8001 Zürich", Json::array(), {}},
        {"Abteilung Einkauf\nBahnhofstrasse 1\n8001 Zürich",
         Json::array(),
         {"Hinweis zum QR-Zahlteil: ", "Die Adresszeile «Abteilung Einkauf» fehlt"}},
        {"Marktstätte 1\n78462 Konstanz",
         Json::array(),
         {"Hinweis zum QR-Zahlteil: Name und Adresse des Kunden fehlen",
          "«78462» ist keine Schweizer PLZ", "von Hand"}},
        {"Marktstätte 1\n78462 Konstanz", Json::array({payment(1, 108.10)}), {}},  // paid
    };
    // The counter gives each invoice its own number, from RE-2020-0001 on. Only one digit is
    // appended to the fixed zeros, so a tenth case would no longer fit the pattern.
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        core::Invoice invoice =
            invoice_fixture(100, c.payments, "Offen", "RE-2020-000" + std::to_string(++number));
        invoice.details["customer_address"] = c.address;
        invoice = store(invoice);
        auto page = get("/invoices/" + std::to_string(invoice.id));
        ASSERT_TRUE(page);
        ASSERT_EQ(page->status, 200);
        // The notice and the problem are different markers: here the bill can still be made and
        // merely lacks something, so the problem marker must be absent in every case.
        EXPECT_EQ(page->body.find("invoice-bill-problem"), std::string::npos);
        if (c.notice.empty()) {
            EXPECT_EQ(page->body.find("invoice-bill-notice"), std::string::npos);
            EXPECT_EQ(page->body.find("Hinweis zum QR-Zahlteil"), std::string::npos);
        } else {
            EXPECT_NE(page->body.find("invoice-bill-notice"), std::string::npos);
            for (const std::string& part : c.notice)
                EXPECT_NE(page->body.find(part), std::string::npos) << part;
        }
    }
}

TEST_P(InvoiceRoutes, AnotherOwnersInvoiceIsNotFoundAnywhere) {
    // The payment of 50 makes the later requests valid for the owner: there is a payment 1 to
    // delete and a rest to carry over. The 404 answers can then only come from the other user.
    const core::Invoice invoice = invoice_fixture(100, Json::array({payment(1, 50)}));
    const std::string base = "/invoices/" + std::to_string(invoice.id);
    auto page = get(base, other);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
    EXPECT_NE(page->body.find("Rechnung nicht gefunden"), std::string::npos);
    const std::vector<std::pair<std::string, httplib::Params>> posts = {
        {base + "/remaining-invoice", {}},
        {base + "/payments", {{"amount", "1"}}},
        {base + "/payments/1/delete", {}},
        {base + "/due-date", {{"due_date", "2026-01-01"}}},
        {base + "/status", {{"status", "Storniert"}}},
    };
    for (const auto& [path, form] : posts) {
        auto res = post(path, form, other);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_NE(res->body.find("Rechnung nicht gefunden"), std::string::npos) << path;
    }
    auto deleted = post(base + "/delete", {}, other);
    ASSERT_TRUE(deleted);
    // Unlike the other routes, delete answers a foreign invoice with the usual redirect to the
    // list. The status says nothing about whether anything was deleted, so the reload and the
    // empty history have to show it.
    EXPECT_EQ(deleted->status, 303);
    EXPECT_EQ(deleted->get_header_value("Location"), "/invoices");
    EXPECT_EQ(reload(invoice), invoice);
    EXPECT_TRUE(history().empty());
    auto missing = get("/invoices/999999");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_P(InvoiceRoutes, DeleteStoresTheInvoiceInTheHistory) {
    const core::Invoice invoice = invoice_fixture(100);
    EXPECT_EQ(posted_to("/invoices/" + std::to_string(invoice.id) + "/delete"), "/invoices");
    EXPECT_FALSE(find<core::Invoice>(invoice.id));
    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor Rechnung löschen: RE-2020-0001");
    // The snapshot holds the invoice itself and not just its label, so its data outlive the
    // deleted record.
    EXPECT_EQ(entries[0].snapshot["invoices"][0]["number"], "RE-2020-0001");
    // Deleting the source leaves the remaining invoice pointing at nothing, and it shows.
    const core::Invoice source = invoice_fixture(100, Json::array({payment(1, 50)}));
    const std::string location =
        posted_to("/invoices/" + std::to_string(source.id) + "/remaining-invoice");
    posted_to("/invoices/" + std::to_string(source.id) + "/delete");
    auto page = get(location);
    ASSERT_TRUE(page);
    // The remaining invoice still carries the id of its deleted source. The page has to cope with
    // a lookup that finds nothing and must not fail on it.
    EXPECT_EQ(page->status, 200);
}

ZELMO_BOTH_DIALECTS(InvoiceRoutes);

}  // namespace
}  // namespace zelmo::sales::testing
