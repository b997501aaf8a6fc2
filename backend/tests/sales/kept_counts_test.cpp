#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/platform/runtime.h"
#include "app/core/records/record_counts.h"
#include "core/db/test_owner.h"
#include "sales/sales_test_support.h"

// The counts the pages show are kept per owner by the database: whatever changes the
// records (the routes, restores, imports, another engine's raw statements), the kept
// counts equal a real count, and a start repairs any that do not.
namespace zelmo::sales::testing {
namespace {

using core::KeptList;

constexpr KeptList ALL_LISTS[] = {
    KeptList::active_parameters, KeptList::active_customers, KeptList::quotes,
    KeptList::work_orders,       KeptList::delivery_notes,   KeptList::invoices};

class KeptCounts : public SalesServerTest {
  protected:
    // Every kept count of both owners against a real count; `step` names the change.
    void expect_counts_real(const std::string& step) {
        DbSession session = server->db();
        for (RecordId owner : {user, other})
            for (KeptList list : ALL_LISTS)
                EXPECT_EQ(core::owner_count(session, owner, list),
                          core::counted_records(session, owner, list))
                    << step << ", owner " << owner << ", list " << static_cast<int>(list);
        const core::OwnerCounts counts = core::owner_counts(session, user);
        EXPECT_EQ(counts.quotes, core::counted_records(session, user, KeptList::quotes)) << step;
        EXPECT_EQ(counts.active_customers,
                  core::counted_records(session, user, KeptList::active_customers))
            << step;
    }
    std::int64_t kept(KeptList list, std::optional<RecordId> owner = std::nullopt) {
        DbSession session = server->db();
        return core::owner_count(session, owner.value_or(user), list);
    }
    httplib::Result upload(const std::string& path, const std::string& content,
                           const std::string& file_name) {
        auto client = server->same_origin_client();
        return client.Post(path, as(user),
                           httplib::MultipartFormDataItems{
                               {"import_file", content, file_name, "application/json"}});
    }
    RecordId newest_history_entry() {
        const auto entries = all<core::PricingHistory>();
        EXPECT_FALSE(entries.empty());
        return entries.empty() ? 0 : entries.back().id;
    }
    void expect_redirect(const std::string& path, const httplib::Params& form = {}) {
        auto res = post(path, form);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 303) << path << ": " << res->body;
    }
};

TEST_P(KeptCounts, EveryKindOfChangeKeepsTheCountsReal) {
    expect_counts_real("start");

    // Customers: created, deactivated (their delete), imported back.
    for (const char* name : {"Muster AG", "Beispiel GmbH", "Kunde Drei"})
        expect_redirect("/customers", {{"customer", name},
                                       {"customer_address", "Bahnhofstrasse 1\n8001 Zürich"}});
    EXPECT_EQ(kept(KeptList::active_customers), 3);
    auto exported_customers = get("/customers/export");
    ASSERT_TRUE(exported_customers);
    ASSERT_EQ(exported_customers->status, 200);
    for (const auto& customer : all<core::Customer>())
        expect_redirect("/customers/" + std::to_string(customer.id) + "/delete");
    EXPECT_EQ(kept(KeptList::active_customers), 0);
    expect_counts_real("customers deactivated");
    auto imported = upload("/customers/import", exported_customers->body, "kunden.json");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->status, 303) << imported->body;
    EXPECT_EQ(kept(KeptList::active_customers), 3);
    expect_counts_real("customers imported");

    // Parameters: created, deactivated one by one and all at once, the catalogue imported.
    for (const char* name : {"Papier", "Druck", "Falzen"})
        expect_redirect("/settings/parameters", {{"name", name}, {"category", "Produktion"}});
    const std::int64_t parameters = kept(KeptList::active_parameters);
    EXPECT_GE(parameters, 3);
    auto exported_catalogue = get("/settings/export");
    ASSERT_TRUE(exported_catalogue);
    ASSERT_EQ(exported_catalogue->status, 200);
    const auto stored_parameters = all<core::CalculationParameter>();
    expect_redirect("/settings/parameters/" + std::to_string(stored_parameters.back().id) +
                    "/delete");
    EXPECT_EQ(kept(KeptList::active_parameters), parameters - 1);
    expect_redirect("/settings/parameters/delete-all");
    expect_counts_real("parameters deactivated");
    imported = upload("/settings/import", exported_catalogue->body, "katalog.json");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->status, 303) << imported->body;
    EXPECT_EQ(kept(KeptList::active_parameters), parameters);
    expect_counts_real("catalogue imported");
    // Restoring the entry the import wrote brings the deactivated catalogue back.
    expect_redirect("/settings/history/" + std::to_string(newest_history_entry()) + "/restore");
    expect_counts_real("catalogue restored");

    // Documents: quotes stored, converted, deleted, restored.
    const core::Quote first = quote_fixture("OFF-2026-0001");
    const core::Quote second = quote_fixture("OFF-2026-0002");
    const std::string base = "/quotes/" + std::to_string(first.id);
    const std::string order = posted_to(base + "/work-order");
    const std::string note = posted_to(base + "/delivery");
    const std::string invoice = posted_to(base + "/invoice");
    const std::string from_note = posted_to(note + "/invoice");
    posted_to("/quotes/" + std::to_string(second.id) + "/invoice");
    EXPECT_EQ(kept(KeptList::quotes), 2);
    EXPECT_EQ(kept(KeptList::work_orders), 1);
    EXPECT_EQ(kept(KeptList::delivery_notes), 1);
    EXPECT_EQ(kept(KeptList::invoices), 3);
    expect_counts_real("documents made");
    expect_redirect(invoice + "/delete");
    expect_redirect(order + "/delete");
    expect_redirect(note + "/delete");
    expect_redirect(base + "/delete");
    EXPECT_EQ(kept(KeptList::quotes), 1);
    EXPECT_EQ(kept(KeptList::invoices), 2);
    expect_counts_real("documents deleted");
    // The entry before the quote's deletion brings the quote back.
    expect_redirect("/settings/history/" + std::to_string(newest_history_entry()) + "/restore");
    EXPECT_EQ(kept(KeptList::quotes), 2);
    expect_counts_real("quote restored");
    // The other owner's counts are their own.
    EXPECT_EQ(kept(KeptList::quotes, other), 0);
}

// Another engine (another process, a hand-made statement) changes the tables directly.
TEST_P(KeptCounts, RawStatementsOfAnotherEngineKeepTheCountsReal) {
    quote_fixture("OFF-2026-0001");
    quote_fixture("OFF-2026-0002");
    for (const char* name : {"Muster AG", "Beispiel GmbH"}) {
        core::Customer customer;
        customer.name = name;
        store(customer);
    }
    auto engine = core::Engine::create(server->backend().database);
    const auto table = [&](std::string_view name) { return engine->table(name); };
    {
        DbSession session = engine->session(core::Intent::write);
        session.execute(
            "DELETE FROM " + table("zavovez_quotes") + " WHERE owner_id = :o AND number = :n",
            {{"o", user}, {"n", "OFF-2026-0001"}});
        session.execute("UPDATE " + table("zavovez_customers") +
                            " SET is_active = :a WHERE "
                            "owner_id = :o AND name_key IS NOT NULL",
                        {{"a", false}, {"o", user}});
        session.commit();
    }
    expect_counts_real("raw delete and deactivation");
    {
        // Two owners in one statement, a row moved to the other owner, a rolled-back change.
        DbSession session = engine->session(core::Intent::write);
        session.execute(
            "UPDATE " + table("zavovez_customers") + " SET is_active = :a, owner_id = :o",
            {{"a", true}, {"o", other}});
        session.commit();
        DbSession rolled_back = engine->session(core::Intent::write);
        rolled_back.execute("DELETE FROM " + table("zavovez_customers"));
        rolled_back.rollback();
    }
    EXPECT_EQ(kept(KeptList::active_customers), 0);
    EXPECT_EQ(kept(KeptList::active_customers, other), 2);
    expect_counts_real("raw move and rollback");
    // A user deleted takes its records and their counts along.
    {
        DbSession session = engine->session(core::Intent::write);
        session.execute("DELETE FROM " + table("zavovez_users") + " WHERE id = :id",
                        {{"id", other}});
        session.commit();
    }
    expect_counts_real("owner deleted");
}

// A count that went wrong (a database of an older version, a trigger someone dropped) is
// set from a real count at the next start, and the trigger made again.
TEST_P(KeptCounts, TheStartRepairsCountsAndRemakesTriggers) {
    quote_fixture("OFF-2026-0001");
    auto& engine = *server->backend().engine;
    {
        DbSession session = engine.session(core::Intent::write);
        session.execute("UPDATE " + engine.table("zavovez_owner_counts") +
                        " SET quotes = 7, active_customers = 3");
        if (GetParam() == Dialect::sqlite)
            session.execute("DROP TRIGGER zavovez_quotes_count_insert");
        else
            session.execute("DROP TRIGGER zavovez_quotes_count_insert ON " +
                            engine.table("zavovez_quotes"));
        session.commit();
    }
    quote_fixture("OFF-2026-0002");  // not counted: the trigger is missing
    EXPECT_EQ(kept(KeptList::quotes), 7);
    core::ensure_record_counts(engine);
    expect_counts_real("repaired");
    EXPECT_EQ(core::repair_record_counts(engine), 0);
    quote_fixture("OFF-2026-0003");
    EXPECT_EQ(kept(KeptList::quotes), 3);
    expect_counts_real("trigger made again");
}

// Parallel writers of one owner (each with its history entry and its counted insert, and
// the page reading the counts meanwhile) neither deadlock nor lose a count.
TEST_P(KeptCounts, ParallelCreationsOfOneOwnerAllCount) {
    constexpr int threads = 6, each = 4;
    std::atomic<int> refused{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                auto res =
                    post("/customers",
                         {{"customer", "Kunde " + std::to_string(t) + "-" + std::to_string(i)}});
                if (!res || res->status != 303) ++refused;
                auto page = get("/dashboard");
                if (!page || page->status != 200) ++refused;
            }
        });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(kept(KeptList::active_customers), threads * each);
    expect_counts_real("parallel");
}

ZELMO_BOTH_DIALECTS(KeptCounts);

// The desktop edition's backup restore puts another database file in place: one of an
// older version (without kept counts) gets them at the restore, counted from its rows.
TEST(KeptCountsDesktop, ABackupRestoredHasItsCountsKept) {
    core::testing::BackendServer server;  // the desktop edition
    auto& engine = *server.backend().engine;
    const auto add_customer = [&](const std::string& name) {
        DbSession session = engine.session(core::Intent::write);
        core::testing::ensure_owner_one(session);
        core::Customer customer;
        customer.owner_id = 1;
        customer.name = name;
        core::save_record(session, customer);
        session.commit();
    };
    const auto expect_counts_real = [&](const std::string& step) {
        DbSession session = engine.session();
        for (const auto& owner : core::find_records<core::User>(session, "1 = 1 ORDER BY id"))
            for (KeptList list : ALL_LISTS)
                EXPECT_EQ(core::owner_count(session, owner.id, list),
                          core::counted_records(session, owner.id, list))
                    << step << ", list " << static_cast<int>(list);
    };
    add_customer("Muster AG");
    add_customer("Beispiel GmbH");
    {
        // The file as an older version left it.
        DbSession session = engine.session(core::Intent::write);
        std::vector<std::string> triggers;
        for (const auto& row : session.query("SELECT name FROM sqlite_master WHERE type = "
                                             "'trigger' AND name LIKE '%\\_count\\_%' ESCAPE '\\'"))
            triggers.push_back(*row.text(0));
        EXPECT_EQ(triggers.size(), 14u);
        for (const auto& trigger : triggers) session.execute("DROP TRIGGER " + trigger);
        session.execute("DROP TABLE zavovez_owner_counts");
        session.commit();
    }
    auto created = server.same_origin_client().Post("/settings/backups/create", "",
                                                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 303);
    const auto backups = core::ensure_app_data_dirs(server.env()).backups;
    const auto archive = std::filesystem::directory_iterator(backups)->path();
    std::ifstream in(archive, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    core::ensure_record_counts(engine);
    add_customer("Kunde Drei");
    expect_counts_real("before the restore");
    auto restored = server.same_origin_client().Post(
        "/settings/backups/restore",
        httplib::MultipartFormDataItems{{"backup_file", bytes, "backup.zip", "application/zip"}});
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->status, 303) << restored->body;
    {
        DbSession session = engine.session();
        EXPECT_EQ(core::owner_count(session, 1, KeptList::active_customers), 2);
    }
    expect_counts_real("restored");
    add_customer("Kunde Vier");
    expect_counts_real("after the restore");
}

}  // namespace
}  // namespace zelmo::sales::testing
