/*
 * Exercises the customer pages through HTTP requests to a test server and compares the answers
 * with the stored rows and history entries. Rows are mostly prepared by saving them directly, so
 * the history a test counts comes from its own requests. Each fixture test works with two users:
 * requests go out as `owner`, while rows of `other` show what must stay hidden or untouched.
 * Lists, searches, single customers and exports are read back as page text or bytes. The two plain
 * tests at the exchange functions need no server and pass the export time in, so their output is
 * fixed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "app/sales/customers/customer_exchange.h"
#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

using core::Customer;

class CustomerPages : public SalesPages {
  protected:
    // Saves the row without going through the create route, so no history entry arises: a test
    // that adds a customer and posts one update finds exactly one entry. An `owner_id` left at 0
    // gives a customer that the pages show to `owner`. Tests that check the order of dated rows
    // pass `created`, as in `at(1)` and `at(2)`.
    Customer add_customer(const std::string& name, const std::string& email = "",
                          const std::optional<core::DateTime>& created = std::nullopt,
                          bool active = true, core::RecordId owner_id = 0) {
        Customer customer;
        customer.owner_id = owner_id;
        customer.name = name;
        customer.email = email;
        customer.is_active = active;
        customer.created_at = created;
        return save(customer);
    }
    // Counts table cells that open with a link to a single customer. Paging links such as
    // "/customers?page=2" lack the slash after "customers" and are not counted. Searching on from
    // `at + 1` takes each hit once, and a page without hits gives 0.
    static std::size_t rows_shown(const std::string& page) {
        std::size_t rows = 0;
        for (auto at = page.find("<td><a href=\"/customers/"); at != std::string::npos;
             at = page.find("<td><a href=\"/customers/", at + 1))
            ++rows;
        return rows;
    }
    // Filters by owner only, so deactivated customers are included. The order by id makes index 0
    // the row stored first, which the tests rely on when they read `stored[0]`.
    std::vector<Customer> customers_of(const core::User& user) {
        return all<Customer>("owner_id = " + std::to_string(user.id) + " ORDER BY id");
    }
};

// Fixed times in March 2026, so that order does not depend on the clock: `at(2)` is 24 hours after
// `at(1)` and therefore sorts as newer.
core::DateTime at(int day, int hour = 9) {
    using namespace std::chrono;
    return sys_days{2026y / March / day} + hours(hour);
}

// The blanks around the name must be gone after storing, while the line break inside the address
// must survive.
const httplib::Params FULL_FORM = {
    {"customer", "  Offerten Druck AG  "},  {"customer_address", "Bahnhofstrasse 1\n8001 Zürich"},
    {"customer_contact", "Eva Keller"},     {"customer_email", "eva@druck.ch"},
    {"customer_phone", "+41 44 123 45 67"}, {"customer_notes", "Rechnung per Post"}};

// The entry's label starts with "Vor" (before): it records the state ahead of the change, under
// the trimmed name.
TEST_P(CustomerPages, CreateStoresTheCustomerAfterAHistoryEntryOfTheCustomersArea) {
    auto res = post("/customers", FULL_FORM);
    ASSERT_EQ(answer_of(res), "303 ");
    EXPECT_EQ(res->get_header_value("Location"), "/customers");
    auto stored = customers_of(owner);
    // The count is asserted before indexing, because reading `stored[0]` of an empty vector would
    // be undefined.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Offerten Druck AG");
    EXPECT_EQ(stored[0].address, "Bahnhofstrasse 1\n8001 Zürich");
    EXPECT_EQ(stored[0].contact, "Eva Keller");
    EXPECT_EQ(stored[0].email, "eva@druck.ch");
    EXPECT_EQ(stored[0].phone, "+41 44 123 45 67");
    EXPECT_EQ(stored[0].notes, "Rechnung per Post");
    EXPECT_TRUE(stored[0].is_active);
    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor Kunde erstellen: Offerten Druck AG");
    EXPECT_EQ(entries[0].source, "manual");
    EXPECT_EQ(entries[0].owner_id, owner.id);
    // The name says "Offerten", the entry still belongs to the customers.
    EXPECT_EQ(entries[0].snapshot["history_area"], "customers");
    EXPECT_TRUE(entries[0].snapshot.contains("customers"));
    EXPECT_FALSE(entries[0].snapshot.contains("quotes"));

    // Names need not be unique.
    ASSERT_EQ(post("/customers", {{"customer", "Offerten Druck AG"}})->status, 303);
    EXPECT_EQ(customers_of(owner).size(), 2u);
}

TEST_P(CustomerPages, ANameOfBlanksIsRefusedAndNothingIsStored) {
    // A name of blanks and a form with no name field at all must end in the same refusal.
    for (const httplib::Params& form :
         {httplib::Params{{"customer", "   "}, {"customer_email", "a@b.ch"}}, httplib::Params{}}) {
        EXPECT_EQ(answer_of(post("/customers", form)), "400 Kundenname fehlt.");
    }
    EXPECT_TRUE(customers_of(owner).empty());
    // A refused request must not leave a history entry for a change that never took place.
    EXPECT_TRUE(history().empty());
}

// Two of the four customers belong in the list. "Gamma Alt" is inactive and "Fremd AG" has another
// owner, although both are newer than the two that are shown.
TEST_P(CustomerPages, TheListShowsTheActiveCustomersOfTheOwnerThatMatch) {
    add_customer("Alpha Bau", "info@alpha.ch", at(1));
    Customer beta = add_customer("Beta Holz", "", at(2));
    beta.notes = "Stammkunde Zürich";
    save(beta);
    add_customer("Gamma Alt", "", at(3), false);
    add_customer("Fremd AG", "info@alpha.ch", at(4), true, other.id);

    auto res = get("/customers");
    ASSERT_EQ(res->status, 200);
    const std::string& page = res->body;
    EXPECT_NE(page.find("Alpha Bau"), std::string::npos);
    EXPECT_NE(page.find("Beta Holz"), std::string::npos);
    EXPECT_LT(page.find("Beta Holz"), page.find("Alpha Bau")) << "newest first";
    EXPECT_EQ(page.find("Gamma Alt"), std::string::npos);
    EXPECT_EQ(page.find("Fremd AG"), std::string::npos);

    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"ALPHA.CH", {"Alpha Bau"}},
        {"%20%20zürich%20", {"Beta Holz"}},
        {"stammkunde", {"Beta Holz"}},
        {"nirgends", {}},
    };
    for (const auto& [q, expected] : cases) {
        auto found = get("/customers?q=" + q);
        ASSERT_EQ(found->status, 200) << q;
        // Both names are checked for each query, so a customer shown without matching fails just
        // as a missing hit does. "nirgends" expects neither.
        for (const std::string name : {"Alpha Bau", "Beta Holz"}) {
            const bool wanted = std::find(expected.begin(), expected.end(), name) != expected.end();
            EXPECT_EQ(found->body.find(name) != std::string::npos, wanted) << q << " " << name;
        }
    }
}

// 250 active customers make pages of 100, 100 and 50 rows. The inactive one must not raise the
// total to 251.
TEST_P(CustomerPages, TheListIsPagedByHundredAndASearchCoversEveryPage) {
    add_customers("Kunde", 250);
    add_customer("Ruhend", "", at(1), false);

    std::string page = get("/customers")->body;
    EXPECT_EQ(rows_shown(page), 100u);
    // The angle brackets tie the needle to the whole link text. Without them "Kunde 1" would also
    // be found in "Kunde 10" or "Kunde 199".
    EXPECT_NE(page.find(">Kunde 250<"), std::string::npos) << "newest first";
    EXPECT_NE(page.find(">Kunde 151<"), std::string::npos);
    EXPECT_EQ(page.find(">Kunde 150<"), std::string::npos);
    EXPECT_NE(page.find("1–100 von 250"), std::string::npos);
    EXPECT_NE(page.find("href=\"/customers?page=2\""), std::string::npos);

    page = get("/customers?page=3")->body;
    EXPECT_EQ(rows_shown(page), 50u);
    EXPECT_NE(page.find(">Kunde 50<"), std::string::npos);
    EXPECT_NE(page.find(">Kunde 1<"), std::string::npos);
    // The range counts positions in the list, not customer numbers: positions 201 to 250, newest
    // first, hold "Kunde 50" down to "Kunde 1".
    EXPECT_NE(page.find("201–250 von 250"), std::string::npos);
    EXPECT_EQ(rows_shown(get("/customers?page=99")->body), 50u) << "clamped to the last page";

    // A search pages its hits of all pages: "Kunde 1", 10-19 and 100-199.
    page = get("/customers?q=kunde%201")->body;
    // The query hits 1 + 10 + 100 = 111 names. Page one holds 199 down to 100, leaving 19 down to
    // 10 and 1, which are 11 rows, for page two.
    EXPECT_EQ(rows_shown(page), 100u);
    EXPECT_NE(page.find(">Kunde 199<"), std::string::npos);
    EXPECT_NE(page.find("1–100 von 111"), std::string::npos);
    // The paging link has to carry the search along, or page two would show the unfiltered list.
    // The blank is written as "+" and the "&" is escaped for HTML.
    EXPECT_NE(page.find("href=\"/customers?q=kunde+1&amp;page=2\""), std::string::npos);
    page = get("/customers?q=kunde%201&page=2")->body;
    EXPECT_EQ(rows_shown(page), 11u);
    EXPECT_NE(page.find(">Kunde 1<"), std::string::npos) << "the oldest, from the last page";
    EXPECT_EQ(get("/customers?q=ruhend")->body.find(">Ruhend<"), std::string::npos);
}

// The form replaces the whole customer: the post leaves out email and phone, and both stored
// values become empty. The entry carries the name from before the change, "Muster GmbH".
TEST_P(CustomerPages, UpdateOverwritesEveryFieldAfterAnEntryUnderTheOldName) {
    Customer customer = add_customer("Muster GmbH", "alt@muster.ch");
    customer.phone = "044 000 00 00";
    customer = save(customer);
    const std::string path = "/customers/" + std::to_string(customer.id);

    auto res = post(path, {{"customer", "Muster AG"}, {"customer_contact", "Neu"}});
    ASSERT_EQ(answer_of(res), "303 ");
    EXPECT_EQ(res->get_header_value("Location"), path);
    Customer stored = reread(customer);
    EXPECT_EQ(stored.name, "Muster AG");
    EXPECT_EQ(stored.contact, "Neu");
    EXPECT_EQ(stored.email, "") << "an empty field empties the stored value";
    EXPECT_EQ(stored.phone, "");
    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor Kunde bearbeiten: Muster GmbH");
    EXPECT_EQ(entries[0].snapshot["history_area"], "customers");

    EXPECT_EQ(answer_of(post(path, {{"customer", " "}, {"customer_email", "x@y.ch"}})),
              "400 Kundenname fehlt.");
    // Comparing the whole row shows that the valid email sent with the blank name was not stored
    // either.
    EXPECT_EQ(reread(customer), stored);
    EXPECT_EQ(history().size(), 1u) << "the refused update's entry is not kept";
}

TEST_P(CustomerPages, ForeignMissingAndInactiveCustomersAreNotFound) {
    Customer foreign = add_customer("Fremd AG", "", std::nullopt, true, other.id);
    Customer inactive = add_customer("Weg AG", "", std::nullopt, false);
    // Another owner's customer, a deactivated one and an id that does not exist get the same
    // answer, so the caller cannot tell the three cases apart.
    for (const auto& id : {foreign.id, inactive.id, core::RecordId{999999}}) {
        const std::string path = "/customers/" + std::to_string(id);
        EXPECT_EQ(answer_of(get(path)), "404 Kunde nicht gefunden") << id;
        EXPECT_EQ(answer_of(post(path, {{"customer", "Übernommen"}})), "404 Kunde nicht gefunden")
            << id;
    }
    // Deleting another owner's customer changes nothing and answers as usual.
    auto res = post("/customers/" + std::to_string(foreign.id) + "/delete");
    EXPECT_EQ(answer_of(res), "303 ");
    EXPECT_EQ(res->get_header_value("Location"), "/customers");
    // The redirect looks like a successful delete, so only the reread row shows that the foreign
    // customer is still unchanged.
    EXPECT_EQ(reread(foreign), foreign);
    EXPECT_EQ(reread(inactive), inactive);
    EXPECT_TRUE(history().empty());
    // An id that is not a number is a bad request, not a missing customer.
    EXPECT_EQ(get("/customers/abc")->status, 400);
    // The other owner sees its own customer.
    EXPECT_EQ(get_as(other, "/customers/" + std::to_string(foreign.id))->status, 200);
}

// Deleting only clears `is_active`; the row stays. Unlike the detail page, which answers 404 for
// an inactive customer, the delete route still accepts one and records a second entry.
TEST_P(CustomerPages, DeletingTwiceStoresTwoEntriesAndLeavesItInactive) {
    Customer customer = add_customer("Doppelt AG");
    const std::string path = "/customers/" + std::to_string(customer.id) + "/delete";
    for (int i = 0; i < 2; ++i) {
        auto res = post(path);
        EXPECT_EQ(answer_of(res), "303 ");
        EXPECT_EQ(res->get_header_value("Location"), "/customers");
    }
    EXPECT_FALSE(reread(customer).is_active);
    auto entries = history();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.label, "Vor Kunde deaktivieren: Doppelt AG");
        EXPECT_EQ(entry.snapshot["history_area"], "customers");
    }
    EXPECT_EQ(get("/customers")->body.find("Doppelt AG"), std::string::npos);
    EXPECT_EQ(post("/customers/999999/delete")->status, 303);
    // An unknown id gets the same redirect but adds no entry, so the count stays at 2.
    EXPECT_EQ(history().size(), 2u);
}

TEST_P(CustomerPages, TheDetailPageListsLinkedDocumentsAndDeliveriesByName) {
    Customer customer = add_customer("Keller Druck");
    // Each quote is linked to the customer by id, also the one of another owner. The link alone
    // must therefore not be enough to list it.
    auto quote = [&](const std::string& number, int day, core::RecordId owner_id = 0) {
        core::Quote q;
        q.owner_id = owner_id;
        q.number = number;
        q.customer = "Keller Druck";
        q.customer_id = customer.id;
        q.created_at = at(day);
        q.total = 1234.5;
        return save(q);
    };
    quote("OFF-2026-0001", 1);
    quote("OFF-2026-0002", 2);
    quote("OFF-2026-0777", 3, other.id);
    core::WorkOrder order;
    order.number = "AUF-2026-0001";
    order.customer_id = customer.id;
    save(order);
    // Delivery notes are found by name, so no `customer_id` is set here. "  KELLER druck " equals
    // "Keller Druck" once trimmed and lower-cased, whereas "Keller Druck AG" below must not match,
    // as the whole name counts.
    core::DeliveryNote by_name;
    by_name.number = "LS-2026-0001";
    by_name.customer = "  KELLER druck ";
    save(by_name);
    core::DeliveryNote elsewhere;
    elsewhere.number = "LS-2026-0002";
    elsewhere.customer = "Keller Druck AG";
    save(elsewhere);
    core::Invoice invoice;
    invoice.number = "RE-2026-0001";
    invoice.customer_id = customer.id;
    save(invoice);

    const std::string path = "/customers/" + std::to_string(customer.id);
    auto page = get(path)->body;
    EXPECT_NE(page.find("OFF-2026-0001"), std::string::npos);
    EXPECT_LT(page.find("OFF-2026-0002"), page.find("OFF-2026-0001")) << "newest first";
    EXPECT_EQ(page.find("OFF-2026-0777"), std::string::npos) << "another owner's quote";
    EXPECT_NE(page.find("AUF-2026-0001"), std::string::npos);
    EXPECT_NE(page.find("LS-2026-0001"), std::string::npos);
    EXPECT_EQ(page.find("LS-2026-0002"), std::string::npos);
    EXPECT_EQ(page.find("RE-2026-0001"), std::string::npos) << "invoices are not listed";
    // The total 1234.5 is shown with two decimals and an apostrophe between the thousands, which
    // is escaped in the page.
    EXPECT_NE(page.find("CHF 1&apos;234.50"), std::string::npos);

    // Renaming separates the two kinds of link: the delivery note still carries the old name and
    // drops out, while the quote and the order hold the id and remain.
    ASSERT_EQ(post(path, {{"customer", "Keller Print"}})->status, 303);
    page = get(path)->body;
    EXPECT_EQ(page.find("LS-2026-0001"), std::string::npos) << "the old name no longer matches";
    EXPECT_NE(page.find("OFF-2026-0001"), std::string::npos) << "the link stays";
    EXPECT_NE(page.find("AUF-2026-0001"), std::string::npos);
}

TEST_P(CustomerPages, TheJsonExportHoldsTheActiveCustomersNewestFirst) {
    Customer older = add_customer("Älter AG", "a@alt.ch", at(1));
    older.address = "Gasse 1\n3000 Bern";
    save(older);
    add_customer("Neuer \"Kunde\"", "", at(2));
    add_customer("Inaktiv", "", at(3), false);
    add_customer("Fremd", "", at(4), true, other.id);

    auto res = get("/customers/export");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=\"zelmo-auftrag-kunden.json\"");
    // The export time differs on each run. Its form is checked by the pattern, then it is replaced
    // by "T" so that the rest can be compared byte for byte.
    const std::regex time_line(R"re("exported_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re");
    EXPECT_TRUE(std::regex_search(res->body, time_line)) << res->body;
    const std::string body = std::regex_replace(res->body, time_line, "\"exported_at\": \"T\"");
    // This fixes key order, indentation and escaping: the quotes and the line break are escaped,
    // "Ä" stays as it is, and no line break follows the last brace.
    EXPECT_EQ(body,
              "{\n"
              "  \"format\": \"zelmo_zavovez_customers\",\n"
              "  \"version\": 1,\n"
              "  \"exported_at\": \"T\",\n"
              "  \"customers\": [\n"
              "    {\n"
              "      \"name\": \"Neuer \\\"Kunde\\\"\",\n"
              "      \"address\": \"\",\n"
              "      \"contact\": \"\",\n"
              "      \"email\": \"\",\n"
              "      \"phone\": \"\",\n"
              "      \"notes\": \"\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"Älter AG\",\n"
              "      \"address\": \"Gasse 1\\n3000 Bern\",\n"
              "      \"contact\": \"\",\n"
              "      \"email\": \"a@alt.ch\",\n"
              "      \"phone\": \"\",\n"
              "      \"notes\": \"\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

// The fraction is cut off, not rounded: 9 s + 600 ms gives "09", not "10". An empty list is
// written as "[]" on one line.
TEST(CustomerExchange, TheExportTimeIsUtcToTheSecond) {
    using namespace std::chrono;
    const auto payload =
        customer_export_payload({}, sys_days{2026y / March / 5} + 14h + 7min + 9s + 600ms);
    EXPECT_EQ(payload["exported_at"], "2026-03-05T14:07:09Z");
    EXPECT_EQ(customer_export_text(payload),
              "{\n  \"format\": \"zelmo_zavovez_customers\",\n  \"version\": 1,\n  "
              "\"exported_at\": \"2026-03-05T14:07:09Z\",\n  \"customers\": []\n}");
}

// The writer takes customers one at a time and must produce the same text as building the whole
// payload first. The values hold quotes, a line break, a tab, a control character and markup,
// where the escaping of the two could drift apart.
TEST(CustomerExchange, TheWriterWritesTheBytesOfThePayload) {
    using namespace std::chrono;
    const auto now = sys_days{2026y / March / 5} + 14h;
    Customer first;
    first.name = "Müller \"&\" Söhne";
    first.address = "Weg 1\n3000 Bern\t\x01";
    first.notes = "</script>";
    Customer second;
    second.name = "Zweit";
    // Lists of 0, 1 and 2 customers cover the empty array, an element without a separator and the
    // comma between two.
    for (const std::vector<Customer>& list :
         {std::vector<Customer>{}, {first}, std::vector<Customer>{first, second}}) {
        CustomerExportWriter writer(now);
        for (const auto& customer : list) writer.add(customer);
        // `finish` is called on the moved writer, so it comes last, after every `add`.
        EXPECT_EQ(std::move(writer).finish(),
                  customer_export_text(customer_export_payload(list, now)))
            << list.size();
    }
}

TEST_P(CustomerPages, TheExportsHoldEveryCustomerAcrossTheirBatches) {
    add_customers("Kunde", 1201);
    const json file = json::parse(get("/customers/export")->body);
    ASSERT_EQ(file["customers"].size(), 1201u);
    EXPECT_EQ(file["customers"][0]["name"], "Kunde 1201");
    // Newest first, index i holds number 1201 - i: index 500 is "Kunde 701" and index 1200 is
    // "Kunde 1". A batch that was skipped or repeated would shift these.
    EXPECT_EQ(file["customers"][500]["name"], "Kunde 701");
    EXPECT_EQ(file["customers"][1200]["name"], "Kunde 1");
    const std::string csv = get("/customers/export.csv")->body;
    // One header row plus 1201 customers. Counting line breaks works only because no cell here
    // contains one.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1202);
    EXPECT_LT(csv.find("\r\nKunde 1201,"), csv.find("\r\nKunde 700,"));
    EXPECT_TRUE(csv.ends_with("\r\nKunde 1,,,k1@x.ch,,\r\n"));
}

// Spreadsheets may read a cell starting with "=", "+", "-" or "@" as a formula; a leading
// apostrophe makes it text. "-Rabatt", "@info" and "+41 44 000" get one, while the plain number
// "-5" stays unchanged.
TEST_P(CustomerPages, TheCsvExportNeutralisesFormulaCellsByteForByte) {
    Customer first = add_customer("=HYPERLINK(\"http://x\")", "", at(1));
    first.phone = "+41 44 000";
    first.notes = "-5";
    save(first);
    Customer second = add_customer("Komma, Punkt AG", "@info", at(2));
    second.address = "Weg 2\r\nBern";
    second.contact = "-Rabatt";
    save(second);
    add_customer("Inaktiv", "", at(3), false);
    add_customer("Fremd", "", at(4), true, other.id);

    auto res = get("/customers/export.csv");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=\"zelmo-auftrag-kunden.csv\"");
    // The apostrophe goes in before the quoting, so it stands inside the quotes of the HYPERLINK
    // cell, whose own quotes are doubled. Cells with a comma or a line break are quoted too, and
    // the file starts with a UTF-8 byte order mark.
    EXPECT_EQ(res->body,
              "\xEF\xBB\xBF"
              "Name,Adresse,Kontakt,E-Mail,Telefon,Notizen\r\n"
              "\"Komma, Punkt AG\",\"Weg 2\r\nBern\",'-Rabatt,'@info,,\r\n"
              "\"'=HYPERLINK(\"\"http://x\"\")\",,,,'+41 44 000,-5\r\n");
}

TEST_P(CustomerPages, TheCsvExportOfNoCustomersIsTheHeaderRow) {
    EXPECT_EQ(get("/customers/export.csv")->body,
              "\xEF\xBB\xBFName,Adresse,Kontakt,E-Mail,Telefon,Notizen\r\n");
}

// Supplies the dialect parameter for the `TEST_P` cases, which would not run without an
// instantiation. The plain `TEST` cases do not depend on it.
ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(CustomerPages);

}  // namespace
}  // namespace zelmo::sales::testing
