/*
 * Tests the search page, the value lists behind the matching and the CSV exports of quotes, work
 * orders and invoices. The page tests store records, fetch a page over HTTP and read the result
 * from its HTML, by the offsets of links or by the names inside them. Another owner's records are
 * stored next to the expected ones in several tests, so that a missing owner filter shows as an
 * extra row. The CSV tests compare whole bodies, which makes column order, number format, escaping
 * and line ends part of the contract.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/sales/search/list_exports.h"
#include "app/sales/search/search_values.h"
#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

// A moment in March of the given year, in UTC. The days used here lie before summer time starts,
// so the exports show them one hour later on the Zürich clock: 9:00 becomes 10:00.
core::DateTime at(int year, int day, int hour = 9, int minute = 0, int second = 0) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / March / day} + hours(hour) + minutes(minute) +
           seconds(second);
}

class SearchPages : public SalesPages {
  protected:
    // With owner_id 0 the quote is expected among the signed-in owner's; tests pass other.id for a
    // quote that must stay hidden.
    core::Quote add_quote(const std::string& number, core::DateTime created,
                          const std::string& email = "", core::RecordId owner_id = 0) {
        core::Quote quote;
        quote.owner_id = owner_id;
        quote.number = number;
        quote.customer = "Muster AG";
        quote.title = "Flyer";
        quote.created_at = created;
        quote.details = {{"subject", "Druck"}, {"customer_email", email}};
        return save(quote);
    }
    // The positions of the links in a page, -1 for a missing one.
    static std::vector<long> positions(const std::string& page,
                                       const std::vector<std::string>& links) {
        std::vector<long> found;
        for (const auto& link : links) {
            // The closing quote makes the match exact, so /quotes/1 is not found inside
            // /quotes/12.
            auto where = page.find("href=\"" + link + "\"");
            found.push_back(where == std::string::npos ? -1 : static_cast<long>(where));
        }
        return found;
    }
};

std::string quote_url(const core::Quote& q) { return "/quotes/" + std::to_string(q.id); }

TEST_P(SearchPages, TheSearchFindsCustomersQuotesWorkOrdersAndDeliveryNotes) {
    const auto q2025 = add_quote("OFF-2025-0009", at(2025, 1));
    const auto q2026a = add_quote("OFF-2026-0001", at(2026, 1), "info@muster.ch");
    const auto q2026b = add_quote("OFF-2026-0002", at(2026, 2));
    // Fits both the number query and the address query and differs from q2026a by its owner, so it
    // must not appear for either.
    const auto foreign = add_quote("OFF-2026-0003", at(2026, 3), "info@muster.ch", other.id);

    core::Customer customer;
    customer.name = "Muster AG";
    customer.email = "INFO@muster.ch";
    customer = save(customer);
    core::Customer inactive;
    inactive.name = "Alt AG";
    inactive.email = "info@muster.ch";
    inactive.is_active = false;
    inactive = save(inactive);

    core::WorkOrder order;
    order.number = "AUF-2026-0001";
    // The order's own number does not contain "off-2026"; it is found through the quote number in
    // its details.
    order.details = {{"quote_number", "OFF-2026-0001"}};
    order.created_at = at(2026, 4);
    order = save(order);

    core::DeliveryNote note;
    note.number = "LS-2026-0001";
    // The address lies one level deeper than in a quote, inside quote_details, and must still be
    // found.
    note.details = {{"quote_details", {{"customer_email", "info@muster.ch"}}}};
    note.created_at = at(2026, 5);
    note = save(note);
    core::DeliveryNote broken;
    broken.number = "LS-2026-0002";
    // A string stands where an object is expected. The page must still answer with 200 and list
    // this note when the query is empty.
    broken.details = {{"quote_details", "kein Objekt"}};
    broken = save(broken);

    core::Invoice invoice;
    invoice.number = "RE-2026-0001";
    // Both the number and the subject fit a query below, yet no invoice link is expected on the
    // search page.
    invoice.details = {{"subject", "info@muster.ch"}};
    invoice = save(invoice);

    const std::string c_url = "/customers/" + std::to_string(customer.id);
    const std::string i_url = "/customers/" + std::to_string(inactive.id);
    const std::string w_url = "/work-orders/" + std::to_string(order.id);
    const std::string n_url = "/delivery-notes/" + std::to_string(note.id);
    const std::string b_url = "/delivery-notes/" + std::to_string(broken.id);
    const std::string r_url = "/invoices/" + std::to_string(invoice.id);
    const std::vector<std::string> links = {c_url,
                                            i_url,
                                            quote_url(q2025),
                                            quote_url(q2026a),
                                            quote_url(q2026b),
                                            quote_url(foreign),
                                            w_url,
                                            n_url,
                                            b_url,
                                            r_url};
    struct Case {
        std::string q;
        std::vector<std::string> found;
    };
    // Queries match regardless of case, and blanks around them are ignored. An empty query lists
    // everything but the inactive customer, the other owner's quote and the invoice.
    const std::vector<Case> cases = {
        {"off-2026", {quote_url(q2026a), quote_url(q2026b), w_url}},
        {"info@muster.ch", {c_url, quote_url(q2026a), n_url}},
        {"%20%20INFO@MUSTER.CH%20", {c_url, quote_url(q2026a), n_url}},
        {"re-2026", {}},
        {"", {c_url, quote_url(q2025), quote_url(q2026a), quote_url(q2026b), w_url, n_url, b_url}},
    };
    for (const auto& c : cases) {
        auto res = get("/search?q=" + c.q);
        ASSERT_EQ(res->status, 200) << c.q;
        const auto where = positions(res->body, links);
        for (std::size_t i = 0; i < links.size(); ++i) {
            // Each case checks every link, so one that appears without being wanted fails just
            // like a missing one.
            const bool wanted =
                std::find(c.found.begin(), c.found.end(), links[i]) != c.found.end();
            EXPECT_EQ(where[i] >= 0, wanted) << "q=" << c.q << " " << links[i];
        }
    }
    // Newest first within each kind.
    const auto every = positions(get("/search")->body, links);
    // A smaller offset stands higher on the page: index 4 is the quote of 2 March 2026, index 3
    // that of 1 March and index 2 the one from 2025.
    EXPECT_LT(every[4], every[3]);
    EXPECT_LT(every[3], every[2]);
    EXPECT_LT(every[8], every[7]) << "the note without a time is the newest";
}

// The names of the customers a search page shows, in page order.
std::vector<std::string> customer_names(const std::string& page) {
    std::vector<std::string> names;
    const std::string link = "<a href=\"/customers/";
    // The slash after /customers leaves out a plain link to the list itself. The name is the text
    // between the end of the tag and the next "<", still in its HTML form.
    for (auto at = page.find(link); at != std::string::npos; at = page.find(link, at + 1)) {
        const auto start = page.find('>', at) + 1;
        names.push_back(page.substr(start, page.find('<', start) - start));
    }
    return names;
}

TEST_P(SearchPages, TheSearchPagesItsListsByAHundred) {
    add_customers("Kunde", 250);  // "Kunde 250" is the newest
    add_quote("OFF-2026-0001", at(2026, 1));
    struct Case {
        std::string query;  // after "/search"
        std::size_t shown;
        std::string first, last;
        std::string summary;  // of the paging bar; empty: no bar
    };
    const std::vector<Case> cases = {
        {"", 100, "Kunde 250", "Kunde 151", "1–100 von 250"},
        {"?page=3", 50, "Kunde 50", "Kunde 1", "201–250 von 250"},
        {"?q=kunde&page=2", 100, "Kunde 150", "Kunde 51", "101–200 von 250"},
        {"?q=KUNDE%202", 62, "Kunde 250", "Kunde 2", ""},
        {"?q=k1%40x.ch", 1, "Kunde 1", "Kunde 1", ""},
        {"?q=%20%20", 100, "Kunde 250", "Kunde 151", "1–100 von 250"},
        {"?q=niemand", 0, "", "", ""},
    };
    for (const auto& c : cases) {
        const auto res = get("/search" + c.query);
        ASSERT_EQ(res->status, 200) << c.query;
        const auto names = customer_names(res->body);
        // Stops the test on a wrong count, before the first and last names are compared.
        ASSERT_EQ(names.size(), c.shown) << c.query;
        if (!names.empty()) {
            EXPECT_EQ(names.front(), c.first) << c.query;
            EXPECT_EQ(names.back(), c.last) << c.query;
        }
        if (c.summary.empty())
            EXPECT_EQ(res->body.find("class=\"pagination\""), std::string::npos) << c.query;
        else
            EXPECT_NE(res->body.find(c.summary), std::string::npos) << c.query;
    }
    // A page past the quotes' one: the quote is counted, not shown again.
    const auto second = get("/search?page=2")->body;
    EXPECT_NE(second.find("Offerten <span class=\"muted\">(1)</span>"), std::string::npos);
    EXPECT_NE(second.find("Keine weiteren Offerten auf dieser Seite."), std::string::npos);
    // With 250 customers page 2 must offer page 3, even though the quotes were used up on page 1.
    EXPECT_NE(second.find("href=\"/search?page=3\""), std::string::npos);
}

// What a search found before is never shown after a change: a rename, a deactivation and a
// new customer each show in the next search.
TEST_P(SearchPages, TheSearchSeesEveryChangedCustomer) {
    add_customers("Kunde", 3);
    const auto names = [&](const std::string& q) {
        return customer_names(get("/search?q=" + q)->body);
    };
    // This query is asked before every write below, so an answer kept from here would be caught by
    // the next expectation.
    ASSERT_EQ(names("kunde"), (std::vector<std::string>{"Kunde 3", "Kunde 2", "Kunde 1"}));
    // The first record is Kunde 1, the oldest, as the names left after the rename show; the last
    // one, taken further down, is Kunde 3.
    auto renamed = all<core::Customer>().front();
    renamed.name = "Zora Meier";
    save(renamed);
    EXPECT_EQ(names("kunde"), (std::vector<std::string>{"Kunde 3", "Kunde 2"}));
    EXPECT_EQ(names("zora"), (std::vector<std::string>{"Zora Meier"}));
    auto gone = all<core::Customer>().back();
    gone.is_active = false;
    save(gone);
    EXPECT_EQ(names("kunde"), (std::vector<std::string>{"Kunde 2"}));
    core::Customer fresh;
    fresh.name = "Kunde Neu";
    save(fresh);
    EXPECT_EQ(names("kunde"), (std::vector<std::string>{"Kunde Neu", "Kunde 2"}));
}

// Each kind has a fixed sequence of values, whatever the order inside details: the contact is
// written before the subject here, yet "S" comes before "Eva". A detail that is not there keeps
// its place as an empty string, so the length stays the same.
TEST(SearchValues, EachKindGivesItsFieldsAndDetailsInOrder) {
    core::Quote quote;
    quote.number = "OFF-1";
    quote.customer = "K";
    quote.title = "T";
    quote.status = "Entwurf";
    quote.details = {{"customer_contact", "Eva"}, {"subject", "S"}};
    EXPECT_EQ(quote_search_text(quote),
              (SearchValues{"OFF-1", "K", "T", "Entwurf", "S", "", "Eva"}));

    // Customer, title and status are not set here; "Kunde", "Zavovez" and "Offen" are the defaults
    // of a new record and are searched like entered values.
    core::WorkOrder order;
    order.number = "AUF-1";
    order.details = {{"quote_number", "OFF-1"}, {"subject", "S"}};
    EXPECT_EQ(work_order_search_text(order),
              (SearchValues{"AUF-1", "Kunde", "Zavovez", "Offen", "OFF-1", "S"}));

    core::DeliveryNote note;
    note.number = "LS-1";
    note.details = {{"quote_number", "OFF-1"},
                    {"quote_details", {{"customer_email", "e@x"}, {"customer_contact", "C"}}}};
    EXPECT_EQ(delivery_search_text(note),
              (SearchValues{"LS-1", "Kunde", "Lieferschein", "OFF-1", "e@x", "C"}));
    // Details that are no object at all give empty strings in the three detail places instead of
    // an error.
    note.details = json::array();
    EXPECT_EQ(delivery_search_text(note),
              (SearchValues{"LS-1", "Kunde", "Lieferschein", "", "", ""}));

    core::Invoice invoice;
    invoice.number = "RE-1";
    // A number in details is searched as its text, so 5 becomes "5". The quote number comes before
    // the delivery number, although it is written after it here.
    invoice.details = {{"delivery_number", "LS-1"}, {"quote_number", "OFF-1"}, {"subject", 5}};
    EXPECT_EQ(invoice_search_text(invoice),
              (SearchValues{"RE-1", "Kunde", "Rechnung", "Offen", "OFF-1", "LS-1", "5"}));
    // The number LS-1 is found by a query in lower case, through a value that comes from details.
    EXPECT_TRUE(invoice_matches(std::string("ls-1"), invoice));
    EXPECT_FALSE(invoice_matches(std::string("ls-2"), invoice));

    core::Customer customer;
    customer.name = "N";
    customer.notes = "Notiz";
    EXPECT_EQ(customer_search_values(customer), (SearchValues{"N", "", "", "", "", "Notiz"}));
}

// The CSV files give the creation time on the clock of the web edition's zone, Zürich.
TEST_P(SearchPages, TheQuoteCsvHoldsTheOwnersQuotesNewestFirstByteForByte) {
    core::Quote first;
    first.number = "OFF-2026-0001";
    // Text cells that start with =, +, - or @ get an apostrophe in front, so that a spreadsheet
    // shows them as text and does not run them as a formula.
    first.customer = "=SUM(A1:A9)";
    first.title = "Flyer, A5";
    first.status = "Entwurf";
    first.quantity = 3.0;
    first.total = 1234.5;
    first.created_at = at(2026, 5, 14, 7, 9);
    save(first);
    core::Quote second;
    second.number = "OFF-2026-0002";
    second.customer = "+Plus";
    second.title = "-Rabatt";
    second.status = "@Status";
    // The sum is not exactly 0.3; the file must hold all digits needed to read the same double
    // back, 0.30000000000000004.
    second.quantity = 0.1 + 0.2;
    // A negative number gets no apostrophe, unlike the title "-Rabatt": the prefix is for text
    // cells.
    second.total = -5.0;
    // An empty currency stays empty in the file, while the first quote, which does not set one,
    // shows CHF.
    second.currency = "";
    second.created_at = at(2026, 6, 8);
    save(second);
    add_quote("OFF-2026-0099", at(2026, 7), "", other.id);

    auto res = get("/quotes/export.csv");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=\"zelmo-auftrag-offerten.csv\"");
    // The body starts with the UTF-8 byte order mark, and each row ends with CR LF. The title with
    // a comma is put in double quotes.
    EXPECT_EQ(res->body,
              "\xEF\xBB\xBFNummer,Kunde,Titel,Status,Auflage,Währung,Total,Erstellt\r\n"
              "OFF-2026-0002,'+Plus,'-Rabatt,'@Status,0.30000000000000004,,-5.0,"
              "2026-03-06 09:00:00\r\n"
              "OFF-2026-0001,'=SUM(A1:A9),\"Flyer, A5\",Entwurf,3.0,CHF,1234.5,"
              "2026-03-05 15:07:09\r\n");
}

TEST_P(SearchPages, TheWorkOrderCsvReadsItsDetailsWithTheirDefaults) {
    core::WorkOrder plain;
    plain.number = "AUF-2026-0001";
    plain.customer = "Muster AG";
    plain.title = "Zavovez";
    plain.created_at = at(2026, 1);
    save(plain);
    core::WorkOrder full;
    full.number = "AUF-2026-0002";
    full.customer = "Muster AG";
    // A leading tab gets the apostrophe too, but no double quotes around the cell.
    full.title = "\tTab";
    full.status = "In Arbeit";
    full.details = {{"quote_number", "OFF-2026-0001"}, {"currency", "EUR"}, {"total", 99.0}};
    // One second before midnight in UTC is already 00:59:59 on 3 March in Zürich, so the date must
    // move along with the hour.
    full.created_at = at(2026, 2, 23, 59, 59);
    save(full);
    core::WorkOrder foreign;
    foreign.owner_id = other.id;
    foreign.number = "AUF-2026-0003";
    save(foreign);

    auto res = get("/work-orders/export.csv");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=\"zelmo-auftrag-auftraege.csv\"");
    // The quote number, currency and total come from details. The order without them shows an
    // empty number, CHF and an empty total, not 0.
    EXPECT_EQ(res->body,
              "\xEF\xBB\xBFNummer,Kunde,Titel,Status,Offertennummer,Währung,Total,Erstellt\r\n"
              "AUF-2026-0002,Muster AG,'\tTab,In Arbeit,OFF-2026-0001,EUR,99.0,"
              "2026-03-03 00:59:59\r\n"
              "AUF-2026-0001,Muster AG,Zavovez,Offen,,CHF,,2026-03-01 10:00:00\r\n");
}

// The status the invoice pages show (overdue since), not the stored one; nothing is stored.
TEST_P(SearchPages, TheInvoiceCsvShowsTheComputedStatus) {
    core::Invoice overdue;
    overdue.number = "RE-2025-0001";
    overdue.customer = "Muster AG";
    overdue.title = "Rechnung";
    overdue.status = "Offen";
    overdue.total = 100.0;
    // The due date is past while the stored status is still "Offen", which is what makes the
    // export show "Überfällig".
    overdue.details = {{"due_date", "2025-01-31"}};
    overdue.created_at = at(2025, 1);
    overdue = save(overdue);
    core::Invoice foreign;
    foreign.owner_id = other.id;
    foreign.number = "RE-2025-0002";
    save(foreign);

    auto res = get("/invoices/export.csv");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=\"zelmo-auftrag-rechnungen.csv\"");
    EXPECT_EQ(res->body,
              "\xEF\xBB\xBFNummer,Kunde,Titel,Status,Währung,Total,Erstellt\r\n"
              "RE-2025-0001,Muster AG,Rechnung,Überfällig,CHF,100.0,2025-03-01 10:00:00\r\n");
    // Reads the record again after the export to see that the computed status was not written
    // back.
    EXPECT_EQ(reread(overdue).status, "Offen");
}

TEST_P(SearchPages, EmptyTablesGiveTheHeaderRowOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/quotes/export.csv", "Nummer,Kunde,Titel,Status,Auflage,Währung,Total,Erstellt"},
        {"/work-orders/export.csv",
         "Nummer,Kunde,Titel,Status,Offertennummer,Währung,Total,Erstellt"},
        {"/invoices/export.csv", "Nummer,Kunde,Titel,Status,Währung,Total,Erstellt"},
    };
    // The quotes table does hold a row, but another owner's: for the signed-in user the file must
    // look the same as for an empty table.
    add_quote("OFF-2026-0001", at(2026, 1), "", other.id);
    for (const auto& [path, header] : cases) {
        EXPECT_EQ(get(path)->body, "\xEF\xBB\xBF" + header + "\r\n") << path;
    }
}

TEST_P(SearchPages, EveryPageNeedsASignedInUser) {
    for (const std::string path :
         {"/search", "/quotes/export.csv", "/work-orders/export.csv", "/invoices/export.csv",
          "/customers", "/customers/export", "/customers/export.csv", "/document-presets"}) {
        // Uses a plain client without a session cookie. The answer has to be the redirect itself,
        // with the login page as its target and a next parameter.
        auto res = server->client().Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 303) << path;
        EXPECT_EQ(res->get_header_value("Location").rfind("/login?next=", 0), 0u) << path;
    }
}

ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(SearchPages);

}  // namespace
}  // namespace zelmo::sales::testing
