#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/core/records/customer_keys.h"
#include "app/core/records/sales_queries.h"
#include "app/sales/search/customer_search_index.h"
#include "app/sales/search/search_queries.h"
#include "app/sales/search/search_values.h"
#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

class CustomerSearchIndex : public SalesPages {
  protected:
    core::Customer add(const std::string& name, int minute, const std::string& email = "",
                       bool active = true, core::RecordId owner_id = 0) {
        using namespace std::chrono;
        core::Customer customer;
        customer.owner_id = owner_id;
        customer.name = name;
        customer.email = email;
        customer.is_active = active;
        customer.created_at = sys_days{2026y / March / 1} + minutes(minute);
        return save(customer);
    }
    // The names of the owner's customers the kept keys find, in their order.
    std::vector<std::string> found(const std::string& query) {
        auto session = server->db();
        const std::vector<core::RecordId> ids = matching_customer_ids(session, owner.id, query);
        std::vector<std::string> names;
        for (const core::RecordId id : ids) names.push_back(name_of(session, id));
        return names;
    }
    // The same by looking at every active customer's values (newest first).
    std::vector<std::string> scanned(const std::string& query) {
        auto session = server->db();
        std::vector<std::string> names;
        for (const auto& customer : core::active_customers(session, owner.id))
            if (customer_matches(query, customer)) names.push_back(customer.name);
        return names;
    }
    static std::string name_of(core::DbSession& session, core::RecordId id) {
        const auto customer = core::find_record<core::Customer>(session, id);
        return customer ? customer->name : "(kein Kunde " + std::to_string(id) + ")";
    }
    void expect_as_scanned(const std::vector<std::string>& queries, const std::string& step) {
        for (const auto& query : queries)
            EXPECT_EQ(found(query), scanned(query)) << step << ", q=" << query;
    }
};

// The kept keys match as every list search does (match_key: case folded, "ß" as "ss",
// composed and decomposed spellings one, inner blanks one, accents kept), on both
// databases with the same answers.
TEST_P(CustomerSearchIndex, TheKeysMatchAsTheListSearchesDo) {
    add("Müller AG", 1);
    add("Mu\u0308ller GmbH", 2, "info@mueller.ch");
    add("STRASSENBAU Meier", 3);
    add("Straßenbau Huber", 4);
    add("Café Crème", 5);
    add("Cafe Creme", 6);
    add("Zoë Dupont", 7, "zoe@dupont.fr");
    add("Hans  Peter Gross", 8);
    add("Größe AG", 9);
    add("ÉCOLE Léman", 10);
    add("Müller Alt", 11, "", false);
    add("Müller Fremd", 12, "", true, other.id);
    struct Case {
        std::string query;
        std::vector<std::string> names;  // newest first
    };
    const std::vector<Case> cases = {
        {"müller", {"Müller GmbH", "Müller AG"}},
        {"MÜLLER", {"Müller GmbH", "Müller AG"}},
        {"mu\u0308ller", {"Müller GmbH", "Müller AG"}},
        {"mueller", {"Müller GmbH"}},
        {"strasse", {"Straßenbau Huber", "STRASSENBAU Meier"}},
        {"Straße", {"Straßenbau Huber", "STRASSENBAU Meier"}},
        {"café", {"Café Crème"}},
        {"cafe", {"Cafe Creme"}},
        {"  CAFE   creme ", {"Cafe Creme"}},
        {"peter gross", {"Hans  Peter Gross"}},
        {"GRÖSSE", {"Größe AG"}},
        {"größe", {"Größe AG"}},
        {"grosse", {}},
        {"zoë", {"Zoë Dupont"}},
        {"zoe", {"Zoë Dupont"}},
        {"école", {"ÉCOLE Léman"}},
        {"ecole", {}},
        {"ag", {"Größe AG", "Müller AG"}},
    };
    for (int round = 0; round < 2; ++round) {  // keys read, then kept
        for (const auto& c : cases) {
            EXPECT_EQ(found(c.query), c.names) << "q=" << c.query << " round " << round;
            EXPECT_EQ(found(c.query), scanned(c.query)) << "q=" << c.query;
        }
    }
}

// After each kind of write, by whichever route it comes, the kept keys answer what a look
// at every customer answers.
TEST_P(CustomerSearchIndex, AfterEveryWriteTheKeysAnswerAsAFullLook) {
    add_customers("Kunde", 40);
    // On PostgreSQL a transaction left open holds the oldest running transaction where it
    // is while every write below commits beside it.
    std::optional<core::DbSession> open_transaction;
    if (GetParam() == core::Dialect::postgresql) {
        open_transaction.emplace(server->db());
        ASSERT_TRUE(open_transaction->query_one("SELECT txid_current()"));
    }
    const std::vector<std::string> queries = {"kunde", "kunde 1", "kunde 4", "zora",
                                              "neu",   "@x.ch",   "import",  "k3"};
    expect_as_scanned(queries, "read");
    expect_as_scanned(queries, "kept");

    ASSERT_EQ(
        post("/customers", {{"customer", "Kunde Neu"}, {"customer_email", "neu@x.ch"}})->status,
        303);
    expect_as_scanned(queries, "created");
    EXPECT_EQ(found("neu"), (std::vector<std::string>{"Kunde Neu"}));

    auto customers = all<core::Customer>("owner_id = " + std::to_string(owner.id) + " ORDER BY id");
    ASSERT_GE(customers.size(), 41u);
    core::Customer renamed = customers[0];  // "Kunde 1"
    renamed.name = "Zora Meier";
    renamed.email = "zora@y.ch";
    save(renamed);
    expect_as_scanned(queries, "renamed");
    EXPECT_EQ(found("zora"), (std::vector<std::string>{"Zora Meier"}));

    core::Customer inactive = customers[3];  // "Kunde 4"
    inactive.is_active = false;
    save(inactive);
    expect_as_scanned(queries, "deactivated");
    inactive.is_active = true;
    save(inactive);
    expect_as_scanned(queries, "activated again");

    ASSERT_EQ(post("/customers/" + std::to_string(customers[2].id) + "/delete")->status, 303);
    expect_as_scanned(queries, "deleted");
    {
        auto session = server->db();
        core::delete_record<core::Customer>(session, customers[5].id);
        session.commit();
    }
    expect_as_scanned(queries, "row deleted");

    // Another owner's writes leave the owner's keys as they are.
    add("Kunde Fremd", 100, "", true, other.id);
    expect_as_scanned(queries, "another owner's customer");

    const core::RecordId before_import = [&] {
        auto session = server->db();
        const auto entries = core::find_records<core::PricingHistory>(
            session, "owner_id = :o ORDER BY id", {{"o", owner.id}});
        return entries.empty() ? core::RecordId{0} : entries.back().id;
    }();
    const std::string file =
        "{\"format\": \"zelmo_zavovez_customers\", \"customers\": ["
        "{\"name\": \"Import Eins\", \"email\": \"eins@x.ch\"}, {\"name\": \"Kunde 7\", "
        "\"email\": \"neu7@import.ch\"}, {\"name\": \"Import Zwei\"}]}";
    ASSERT_EQ(post_file("/customers/import", "import_file", file, "kunden.json")->status, 303);
    expect_as_scanned(queries, "imported");
    EXPECT_FALSE(found("import").empty());

    // The history entry written before the import brings the list back as it stood.
    ASSERT_NE(before_import, 0);
    const auto restored =
        post("/settings/history/" + std::to_string(before_import) + "/restore/customers");
    ASSERT_EQ(restored->status, 303) << restored->body;
    expect_as_scanned(queries, "restored");
    EXPECT_EQ(found("eins"), std::vector<std::string>{});

    // More changes at once than the keys are worth changing: read whole again.
    add_customers("Kunde Menge", 3000);
    expect_as_scanned({"kunde menge 29", "zora", "kunde 4"}, "many added");
}

// A catch-up leaves out the marks of writers it has read: with a transaction held open on
// PostgreSQL (the horizon stands still), the marks of a second import are all it reads.
TEST_P(CustomerSearchIndex, ACatchUpReadsOnlyTheMarksOfWritersItHasNotRead) {
    std::optional<core::DbSession> open_transaction;
    if (GetParam() == core::Dialect::postgresql) {
        open_transaction.emplace(server->db());
        ASSERT_TRUE(open_transaction->query_one("SELECT txid_current()"));
    }
    const auto marks_besides = [&](std::int64_t since, const std::vector<std::int64_t>& read) {
        auto session = server->db();
        return customer_marks_since_besides(session, owner.id, since, read).marks;
    };
    const std::int64_t since = [&] {
        auto session = server->db();
        return core::customer_search_marks_horizon(session, owner.id).value_or(0);
    }();
    add_customers("Erster Import", 30);
    expect_as_scanned({"erster import 3", "import"}, "after the first import");
    const auto first = marks_besides(since, {});
    ASSERT_EQ(first.size(), 30u);
    std::vector<std::int64_t> read;
    for (const auto& mark : first) read.push_back(mark.change);
    EXPECT_TRUE(marks_besides(since, read).empty());
    add_customers("Zweiter Import", 7);
    const auto second = marks_besides(since, read);
    EXPECT_EQ(second.size(), 7u);
    for (const auto& mark : second)
        EXPECT_EQ(std::count(read.begin(), read.end(), mark.change), 0) << mark.customer;
    // The kept keys still find both imports as a full look does.
    expect_as_scanned({"erster import", "zweiter import 7", "import"}, "after both imports");
}

ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(CustomerSearchIndex);

}  // namespace
}  // namespace zelmo::sales::testing
