/*
 * Checks the three document lists by reading their HTML and comparing it with known numbers, with
 * the detail pages and with the matching rule applied directly. fill() makes uniform documents for
 * the paging tests, while the large test builds its own mix of complete, odd and missing details.
 * Documents are committed before a page is requested, because the server reads them through its
 * own sessions. The helpers cut texts out of the markup by fixed marks, so a change to the
 * templates' attributes or cells has to be followed here.
 */
#include <gtest/gtest.h>

#include "app/core/values/formatters.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/web/page_helpers.h"
#include "app/sales/invoices/payment_status.h"
#include "app/sales/search/search_values.h"
#include "sales/sales_test_support.h"

// The lists of work orders, delivery notes and invoices show a page of 100, newest first,
// like the quote and customer lists: without a search only that page is read, with one the
// matches are paged.
namespace zelmo::sales::testing {
namespace {

class DocumentLists : public SalesServerTest {
  protected:
    // `count` documents of each kind for the user, numbered 1.. in creation order, and one
    // of the other owner.
    void fill(int count) {
        // All documents share one session and become visible together with the commit at the end.
        DbSession session = server->db();
        auto number = [](const char* prefix, int n) {
            // Pads to four digits, so 7 becomes "AUF-2026-0007". `count` must stay below 10000:
            // with five digits the unsigned subtraction wraps round and the string constructor
            // throws.
            return std::string(prefix) + "-2026-" + std::string(4 - std::to_string(n).size(), '0') +
                   std::to_string(n);
        };
        for (int n = 1; n <= count; ++n) {
            core::WorkOrder order;
            order.owner_id = user;
            order.number = number("AUF", n);
            // Odd numbers go to "Muster AG". Of 103 documents these are 52, which leaves 51 for
            // the other customer.
            order.customer = n % 2 ? "Muster AG" : "Beispiel GmbH";
            order.status = "Offen";
            core::save_record(session, order);
            core::DeliveryNote note;
            note.owner_id = user;
            note.number = number("LS", n);
            note.customer = order.customer;
            core::save_record(session, note);
            core::Invoice invoice;
            invoice.owner_id = user;
            invoice.number = number("RE", n);
            invoice.customer = order.customer;
            invoice.status = "Offen";
            invoice.total = 10;
            // A due date far ahead and no payments keep the status from depending on the day the
            // test runs.
            invoice.details = {{"due_date", "2999-12-31"}, {"payments", Json::array()}};
            core::save_record(session, invoice);
        }
        // The other owner gets a work order only, so a leak between owners would show in the list
        // of work orders.
        core::WorkOrder foreign;
        foreign.owner_id = other;
        foreign.number = "AUF-2026-9999";
        core::save_record(session, foreign);
        session.commit();
    }
    // Returns a marker text when no response came, so callers can search the result without
    // checking for one. A wrong status fails the test but lets it go on.
    std::string page(const std::string& path) {
        auto res = get(path);
        if (!res) return "<keine Antwort>";
        EXPECT_EQ(res->status, 200) << path;
        return res->body;
    }
    // Counts places in the text, not rows. The two agree as long as a row shows its number once
    // and the rest of the page does not contain the searched text.
    static int occurrences(const std::string& body, const std::string& text) {
        int n = 0;
        for (auto at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++n;
        return n;
    }
};

TEST_P(DocumentLists, ListsArePagedNewestFirstAndSearchesPageTheirMatches) {
    // Three more than a page holds, so the second page is short: 0003, 0002 and 0001.
    fill(103);
    struct Kind {
        std::string path, prefix;
    };
    for (const Kind& kind :
         {Kind{"/work-orders", "AUF"}, Kind{"/delivery-notes", "LS"}, Kind{"/invoices", "RE"}}) {
        const std::string first = page(kind.path);
        // Newest first: 103 down to 4 on the first page, the rest on the second.
        EXPECT_EQ(occurrences(first, kind.prefix + "-2026-"), 100) << kind.path;
        EXPECT_NE(first.find(kind.prefix + "-2026-0103"), std::string::npos) << kind.path;
        // The first number of the page must stand before its last one, which checks the direction
        // of the order and not only the selection.
        EXPECT_LT(first.find(kind.prefix + "-2026-0103"), first.find(kind.prefix + "-2026-0004"));
        EXPECT_EQ(first.find(kind.prefix + "-2026-0003"), std::string::npos) << kind.path;
        EXPECT_EQ(first.find("AUF-2026-9999"), std::string::npos) << kind.path;
        EXPECT_NE(first.find(kind.path + "?page=2"), std::string::npos) << kind.path;
        const std::string second = page(kind.path + "?page=2");
        EXPECT_EQ(occurrences(second, kind.prefix + "-2026-"), 3) << kind.path;
        EXPECT_NE(second.find(kind.prefix + "-2026-0001"), std::string::npos) << kind.path;
        // Out of range is the last page, never refused.
        EXPECT_EQ(occurrences(page(kind.path + "?page=99"), kind.prefix + "-2026-"), 3);
        // A search pages its matches: 52 of "Muster AG", one page, no paging bar.
        const std::string found = page(kind.path + "?q=Muster");
        EXPECT_EQ(occurrences(found, kind.prefix + "-2026-"), 52) << kind.path;
        // The link would stand in an HTML attribute, where & is written as &amp;.
        EXPECT_EQ(found.find("?q=Muster&amp;page=2"), std::string::npos) << kind.path;
        EXPECT_EQ(found.find("Beispiel GmbH"), std::string::npos) << kind.path;
    }
}

TEST_P(DocumentLists, AShortListShowsNoPagingBar) {
    // The numbers 0001 to 0003 all contain "-2026-000", so one search text counts the rows of each
    // kind.
    fill(3);
    for (const char* path : {"/work-orders", "/delivery-notes", "/invoices"}) {
        const std::string body = page(path);
        EXPECT_EQ(body.find("page=2"), std::string::npos) << path;
        EXPECT_EQ(occurrences(body, "-2026-000"), 3) << path;
    }
}

// A list reads only the members of the details its rows show; a search of invoices reads
// the whole documents. Over a family of details (payments of every kind, due dates,
// tax modes and rates, rounding, transfers, cancelled and draft invoices, totals and
// currencies of work orders, quote numbers, positions) both show the same rows.
TEST_P(DocumentLists, ARowShowsWhatTheWholeDocumentShows) {
    // Besides plain payments the list holds an amount as text, zero and negative amounts, an entry
    // that is no object, an amount that is no number, an overpayment and two payments out of date
    // order.
    const std::vector<Json> payments = {
        nullptr,
        Json::array(),
        Json::array({{{"amount", 5}, {"date", "2026-01-05"}}}),
        Json::array({{{"amount", "3.50"}, {"id", 4}},
                     {{"amount", 0}},
                     {{"amount", -2}},
                     "kein Eintrag",
                     {{"amount", "viel"}}}),
        Json::array({{{"amount", 10.81}, {"date", "2026-02-01"}, {"note", "Bank"}}}),
        Json::array({{{"amount", 100}}, {{"amount", 0.004}}}),
        Json::array(
            {{{"amount", 4}, {"date", "2026-03-01"}}, {{"amount", 4}, {"date", "2026-01-01"}}}),
    };
    const std::vector<Json> due_dates = {nullptr, "2000-01-01", "2999-12-31", "kein Datum",
                                         Json::object()};
    const std::vector<std::pair<Json, Json>> taxes = {
        {nullptr, nullptr}, {"not_vat", nullptr}, {"vat_registered", 7.7},
        {nullptr, "2.6"},   {nullptr, 0},         {"vat_registered", "x"}};
    const std::vector<Json> roundings = {nullptr, -0.01, "0.04", "nichts"};
    const std::vector<Json> transfers = {nullptr, 2.0, "1.5", -3};
    const std::vector<std::string> statuses = {"Offen", "Storniert", "Entwurf", "Bezahlt"};
    const std::vector<Json> quote_numbers = {nullptr, "OF-2026-0001", 7};
    const std::vector<Json> order_totals = {nullptr, 12.5, "7", "x", Json::array()};
    const std::vector<Json> currencies = {nullptr, "EUR", "", "CHF"};
    const Json positions = Json::array({{{"name", "Druck"}, {"quantity", 500}, {"total", 120}},
                                        {{"name", "Falzen"}, {"quantity", 500}, {"total", 30}}});
    // Skips a member whose value is null, so absent members are part of the family too.
    const auto put = [](Json& details, const char* key, const Json& value) {
        if (!value.is_null()) details[key] = value;
    };
    // Gives pages of 100, 100 and 31 rows. The numbers run from 1000 to 1230 and so have four
    // digits throughout, which the searches and the cut of 12 characters below need.
    constexpr int count = 231;
    {
        // This session ends with its block, after the commit and before the first page is
        // requested.
        DbSession session = server->db();
        for (int n = 0; n < count; ++n) {
            const std::string number = std::to_string(1000 + n);
            // The part of the details that all three kinds share. The invoice and the work order
            // add their own members to copies of it.
            Json head = Json::object();
            put(head, "quote_number", quote_numbers[n % quote_numbers.size()]);
            if (n % 2) head["items"] = positions;
            if (n % 4 == 0) head["subject"] = "Eilauftrag " + number;

            core::Invoice invoice;
            invoice.owner_id = user;
            invoice.number = "RE-2026-" + number;
            invoice.customer = "Muster AG " + number;
            invoice.title = "Rechnung " + number;
            // The lists are walked at different speeds (n, n / 2, n / 3 and so on), so their
            // values meet in changing combinations. For n = 37 the invoice is "Storniert", has a
            // payment of 5, the due date "kein Datum", no tax members, the rounding "nichts" and a
            // transfer of 2.0.
            invoice.status = statuses[n % statuses.size()];
            invoice.total = n % 3 ? 10 : 0;
            invoice.currency = n % 5 ? "CHF" : "EUR";
            invoice.details = head;
            if (n % 3 == 0) invoice.details["delivery_number"] = "LS-2026-" + number;
            put(invoice.details, "payments", payments[n % payments.size()]);
            put(invoice.details, "due_date", due_dates[(n / 2) % due_dates.size()]);
            put(invoice.details, "tax_mode", taxes[(n / 3) % taxes.size()].first);
            put(invoice.details, "tax_rate", taxes[(n / 3) % taxes.size()].second);
            put(invoice.details, "rounding_adjustment_amount",
                roundings[(n / 5) % roundings.size()]);
            put(invoice.details, "remaining_transferred_amount",
                transfers[(n / 7) % transfers.size()]);
            core::save_record(session, invoice);

            core::WorkOrder order;
            order.owner_id = user;
            order.number = "AUF-2026-" + number;
            order.customer = "Beispiel GmbH " + number;
            order.title = "Auftrag " + number;
            order.status = statuses[(n / 2) % statuses.size()];
            order.details = head;
            put(order.details, "total", order_totals[n % order_totals.size()]);
            put(order.details, "currency", currencies[(n / 2) % currencies.size()]);
            core::save_record(session, order);

            core::DeliveryNote note;
            note.owner_id = user;
            note.number = "LS-2026-" + number;
            note.customer = "Kunde " + number;
            note.title = "Lieferung " + number;
            note.details = head;
            core::save_record(session, note);
        }
        session.commit();
    }
    // Keeps only the table body, because the search field and the paging links differ between a
    // list and a search with the same rows. Without a table the result is empty.
    const auto rows = [](const std::string& body) {
        const auto begin = body.find("<tbody>");
        const auto end = body.find("</tbody>");
        if (begin == std::string::npos || end == std::string::npos) return std::string();
        return body.substr(begin, end - begin);
    };
    // What a work order's row shows of its details, as its page does.
    const std::vector<double> shown_totals = {0, 12.5, 7, 0, 0};
    const std::vector<std::string> shown_currencies = {"CHF", "EUR", "CHF", "CHF"};
    const std::vector<std::string> shown_quote_numbers = {"", "OF-2026-0001", "7"};
    std::string orders;
    for (int at = 1; at <= 3; ++at) orders += rows(page("/work-orders?page=" + std::to_string(at)));
    for (int n = 0; n < count; ++n) {
        const std::string number = "AUF-2026-" + std::to_string(1000 + n);
        // The closing link tag ties the match to the row's own link. The row is then cut from
        // there to its end, so another row's cells cannot satisfy the checks.
        const auto begin = orders.find(">" + number + "</a>");
        ASSERT_NE(begin, std::string::npos) << number;
        const std::string row = orders.substr(begin, orders.find("</tr>", begin) - begin);
        // For n = 2 the row must show 7 in EUR and the quote number 7, which was stored as a
        // number and not as text.
        EXPECT_NE(row.find("\"number\">" +
                           core::format_money(shown_totals[n % shown_totals.size()],
                                              shown_currencies[(n / 2) % shown_currencies.size()]) +
                           "</td>"),
                  std::string::npos)
            << row;
        EXPECT_NE(
            row.find("Offerte\">" + shown_quote_numbers[n % shown_quote_numbers.size()] + "</td>"),
            std::string::npos)
            << row;
    }
    // An invoice's row shows the status, due date and amounts its page shows, which reads
    // the whole invoice.
    std::string invoices;
    for (int at = 1; at <= 3; ++at) invoices += rows(page("/invoices?page=" + std::to_string(at)));
    // The text after `mark` up to the next "<".
    const auto text_after = [](const std::string& body, const std::string& mark,
                               std::size_t from = 0) {
        const auto at = body.find(mark, from);
        // The marker names the missing mark. Row and detail page are searched with different
        // marks, so a text missing from both still gives two different results and fails.
        if (at == std::string::npos) return std::string("<fehlt: ") + mark + ">";
        const auto begin = at + mark.size();
        return body.substr(begin, body.find('<', begin) - begin);
    };
    {
        DbSession session = server->db();
        for (const auto& invoice :
             core::find_records<core::Invoice>(session, "owner_id = :o", {{"o", user}})) {
            const std::string detail = page("/invoices/" + std::to_string(invoice.id));
            const auto begin = invoices.find(">" + invoice.number + "</a>");
            ASSERT_NE(begin, std::string::npos) << invoice.number;
            const std::string row = invoices.substr(begin, invoices.find("</tr>", begin) - begin);
            // Checks the status twice: the row's data-status attribute must hold the status of the
            // detail page, and the text after it must be the same.
            EXPECT_EQ(
                text_after(row, "data-status=\"" +
                                    text_after(detail, "data-testid=\"invoice-status\">") + "\">"),
                text_after(detail, "data-testid=\"invoice-status\">"))
                << invoice.number;
            EXPECT_EQ(text_after(row, "\"Fällig\">"), text_after(detail, "<dt>Fällig am</dt><dd>"))
                << invoice.number;
            EXPECT_EQ(text_after(row, "\"Zu bezahlen\" class=\"number\">"),
                      text_after(detail, "data-testid=\"invoice-payable\">"))
                << invoice.number;
            EXPECT_EQ(text_after(row, "\"Offen\" class=\"number\">"),
                      text_after(detail, "data-testid=\"invoice-outstanding\">"))
                << invoice.number;
        }
    }
    // A search reads what the list reads, and finds what the rule finds on the whole
    // documents.
    for (const std::string query :
         {"offen", "überfällig", "bezahlt", "muster ag 10", "rechnung 11", "of-2026", "storniert",
          "entwurf", "restbetrag", "eilauftrag 10", "ls-2026-11", "x", "beispiel", "re-2026-01",
          "ü", "-"}) {
        std::vector<std::string> expected;
        {
            DbSession session = server->db();
            const auto owner = core::find_record<core::User>(session, user);
            ASSERT_TRUE(owner);
            const core::PdfSettings settings = core::pdf_settings_for(session, *owner);
            // The vectors are compared in order, so this must sort as the list does. The id
            // decides between invoices with the same creation time.
            for (auto& invoice : core::find_records<core::Invoice>(
                     session, "owner_id = :o ORDER BY created_at DESC, id DESC", {{"o", user}})) {
                // Comes before the match, because a search has to find the status worked out from
                // payments and due date, which can differ from the stored one. Only the loaded
                // copy is changed, nothing is saved.
                sync_invoice_payment_status(invoice, settings);
                if (invoice_matches(query, invoice)) expected.push_back(invoice.number);
            }
        }
        std::vector<std::string> listed;
        for (int at = 1; at <= 3; ++at) {
            // Queries with spaces or umlauts must be encoded before they go into the URL.
            const std::string body = rows(
                page("/invoices?q=" + core::url_encode(query) + "&page=" + std::to_string(at)));
            for (auto from = body.find("RE-2026-"); from != std::string::npos;
                 from = body.find("RE-2026-", from + 1))
                listed.push_back(body.substr(from, 12));
            // Stops once the pages read can hold all expected matches. A page past the end shows
            // the last page again and would add its rows twice: 120 matches need two pages, and a
            // third request would repeat the second.
            if (expected.size() <= static_cast<std::size_t>(at) * 100) break;
        }
        EXPECT_EQ(listed, expected) << query;
    }
    for (const std::string kind : {"/work-orders", "/delivery-notes", "/invoices"}) {
        // With the prefix and year as the query, each of the user's documents of that kind
        // matches, so page by page the search must give the same rows as the plain list.
        const std::string prefix = kind == "/work-orders" ? "AUF"
                                   : kind == "/invoices"  ? "RE"
                                                          : "LS";
        for (int at = 1; at <= 3; ++at) {
            const std::string listed = rows(page(kind + "?page=" + std::to_string(at)));
            // rows() gives an empty text when the table is missing, and two empty texts would pass
            // the comparison below.
            EXPECT_FALSE(listed.empty()) << kind;
            EXPECT_EQ(listed,
                      rows(page(kind + "?q=" + prefix + "-2026&page=" + std::to_string(at))))
                << kind << " page " << at;
        }
    }
}

ZELMO_BOTH_DIALECTS(DocumentLists);

}  // namespace
}  // namespace zelmo::sales::testing
