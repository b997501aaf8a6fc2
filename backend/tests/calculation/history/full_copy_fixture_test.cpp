// A database written before the change history kept row versions: its entries hold
// full copies of their lists. Opened by today's start-up step, every one of them
// restores exactly as it did then (the outcomes were recorded by that program beside
// the database), and the reverse entries, now kept as versions, give back the same
// lists as the full copies that program wrote.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_known_ids.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restores.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"
#include "app/sales/document_links.h"
#include "core/db/db_test_support.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::core;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const fs::path FIXTURES =
    fs::path(ZELMO_SOURCE_RESOURCE_DIR) / "tests/calculation/history/fixtures";

json state(Engine& engine, const User& user) {
    auto session = engine.session();
    json payload = pricing_snapshot_payload(session, user, HISTORY_AREA_ALL);
    payload.erase("created_at");
    return payload;
}

User user_named(Engine& engine, const std::string& name) {
    auto session = engine.session();
    return find_records<User>(session, "username = :u", {{"u", name}}).front();
}

TEST(FullCopyEntries, RestoreAsTheyDidWhenTheyWereWritten) {
    std::ifstream in(FIXTURES / "full_copy_restores.json");
    ASSERT_TRUE(in.good());
    const json cases = json::parse(in);
    ASSERT_FALSE(cases.empty());
    // As the assembly does: the history writers read the document links through it.
    sales::register_document_links();
    for (const auto& c : cases) {
        SCOPED_TRACE("entry " + c["entry"].dump() + " area " + c["area"].dump());
        install_data_key(core::testing::TEST_KEY_TEXT);
        core::testing::TempDir dir;
        const fs::path copy = dir.path() / "copy.db";
        fs::copy_file(FIXTURES / "full_copy_entries.db", copy);
        auto settings = core::testing::sqlite_settings(copy);
        auto engine = Engine::create(settings);
        StartupHooks hooks;
        hooks.history_ids = highest_history_ids;
        startup_event(*engine, settings, StartupSettings{.desktop_mode = false}, hooks);
        const User owner = user_named(*engine, "owner");
        const User other = user_named(*engine, "other");
        const json other_before = state(*engine, other);
        json relations = json::object();
        {
            auto session = engine->session(Intent::write);
            auto entry = *owner_history_entry(session, owner.id, c["entry"].get<RecordId>());
            ASSERT_FALSE(history_change_number(session, owner.id, entry.id));
            ASSERT_EQ(history_entry_snapshot(session, owner, entry), entry.snapshot);
            relations = entry.snapshot.value("document_relations", json::object());
            const std::string stored = entry.snapshot.value("history_area", "");
            const std::string used = c["area"].is_string() ? c["area"].get<std::string>() : stored;
            const std::string target = history_target_label(entry);
            if (find_history_area(used)) {
                create_reverse_history_snapshot(session, owner, entry.snapshot, used, target);
                restore_pricing_snapshot_area(session, owner, entry.snapshot, used);
            } else {
                create_full_reverse_history_snapshot(session, owner, target);
                restore_pricing_snapshot(session, owner, entry.snapshot);
            }
            session.commit();
        }
        EXPECT_EQ(state(*engine, owner), c["state"]);
        EXPECT_EQ(state(*engine, other), other_before);
        auto session = engine->session();
        const auto reverse = find_records<PricingHistory>(session, "owner_id = :o ORDER BY id DESC",
                                                          {{"o", owner.id}})
                                 .front();
        EXPECT_EQ(reverse.label, c["reverse_label"]);
        EXPECT_EQ(reverse.source, c["reverse_source"]);
        json lists = history_entry_snapshot(session, owner, reverse);
        lists.erase("created_at");
        // The dependent lists a reverse entry holds beside its area's are the state before
        // the restore; the area's lists are compared with the entry written then.
        for (const auto& key : entry_dependent_lists(lists)) {
            EXPECT_TRUE(lists.contains(key)) << key;
            lists.erase(key);
        }
        lists.erase("dependent_lists");
        // Written since, beside the lists: the document a restore brought back, which its
        // undo must find before it removes it.
        if (lists.contains("restored_document")) {
            const json* restored = nullptr;
            for (const auto& row : c["state"][lists["document_type"].get<std::string>() + "s"])
                if (row["id"] == lists["target_document_id"]) restored = &row;
            ASSERT_TRUE(restored);
            EXPECT_EQ(lists["restored_document"],
                      json({{"number", (*restored)["number"]},
                            {"created_at", (*restored)["created_at"]}}));
            lists.erase("restored_document");
        }
        // And the links, before the restore, of the documents it re-points (the entry's
        // relations that are there), which its undo puts back.
        if (lists.contains("former_document_links")) {
            for (const auto& [key, rows] : lists["former_document_links"].items())
                for (const auto& row : rows) {
                    const json& named = relations.value(key, json::array());
                    EXPECT_NE(std::find(named.begin(), named.end(), row["id"]), named.end())
                        << key << " " << row.dump();
                }
            lists.erase("former_document_links");
        }
        EXPECT_EQ(lists, c["reverse"]);
        session.close();

        // Restored or not, no id the history names is given out again.
        auto writing = engine->session(Intent::write);
        const auto named = highest_history_ids(writing);
        auto highest = [&](const TableDef& table) {
            const auto it = named.find(std::string(table.name));
            return it == named.end() ? RecordId{0} : it->second;
        };
        Customer customer{.owner_id = owner.id, .name = "Neu AG"};
        save_record(writing, customer);
        EXPECT_GT(customer.id, highest(record_table<Customer>()));
        Quote quote{.owner_id = owner.id, .number = "NEU-1"};
        save_record(writing, quote);
        EXPECT_GT(quote.id, highest(record_table<Quote>()));
        writing.rollback();
    }
}

}  // namespace
