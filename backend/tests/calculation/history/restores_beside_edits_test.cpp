// Restores beside edits of the same owner's catalogue, through the whole backend on both
// databases. Two threads restore two entries in turn (one without two of the parameters and
// an article, one with them, so the same ids go and come back) while eight threads edit
// parameters, their points, articles and their parameter links and read the pages that
// derive search columns: no answer is a server error, and PostgreSQL (a database of the
// test's own) counts no deadlock. A link to a parameter that a restore, or any change, removes
// meanwhile is the missing parameter's 404, and a reading page whose derived write finds the
// database held by another writer is served and leaves that write for later.

#include <httplib.h>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restores.h"
#include "app/core/db/database_url.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "calculation/catalogue/catalogue_server.h"
#include "calculation/history/restore_edit_mix.h"
#include "core/db/db_test_support.h"
#include "support/backend_server.h"

namespace zelmo::calculation {
namespace {

using core::DbSession;
using core::Dialect;
using core::Intent;
using core::RecordId;

using zelmo::testing::MixCatalogue;
using zelmo::testing::OwnDatabase;

class RestoresBesideEdits : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        reset_parameter_index_state();
        std::map<std::string, std::string> env =
            calculation::testing::web_edition_env("restores beside edits test");
        if (GetParam() == Dialect::sqlite) {
            env["DATABASE_URL"] = "sqlite:///" + (dir_.path() / "web.db").string();
        } else {
            ZELMO_REQUIRE_POSTGRES(url);
            database_ = std::make_unique<OwnDatabase>(url);
            env["DATABASE_URL"] = database_->url();
        }
        server_ = std::make_unique<core::testing::BackendServer>(env);
        DbSession session = server_->db();
        anna_.username = "anna";
        anna_.password_hash = "x";
        anna_.full_name = "Anna";
        core::save_record(session, anna_);
        session.commit();
    }

    void TearDown() override {
        wait_for_parameter_index_threads();
        server_.reset();
        reset_parameter_index_state();
        database_.reset();
    }

    bool skipped() const { return !server_; }

    httplib::Headers as_anna() const {
        return {{"Cookie", server_->session_cookie({{"user_id", anna_.id}})}};
    }
    httplib::Result get(const std::string& path) {
        auto client = server_->same_origin_client();
        client.set_read_timeout(120, 0);
        return client.Get(path, as_anna());
    }
    httplib::Result post(const std::string& path, const httplib::Params& form = {}) {
        auto client = server_->same_origin_client();
        client.set_read_timeout(120, 0);
        return client.Post(path, as_anna(), form);
    }

    MixCatalogue fill() {
        DbSession session = server_->backend().engine->session(Intent::write);
        return zelmo::testing::fill_mix_catalogue(session, anna_);
    }

    std::vector<core::CalculationProductParameter> links_to(RecordId parameter_id) {
        DbSession session = server_->db();
        return core::find_records<core::CalculationProductParameter>(
            session, "parameter_id = :p ORDER BY id", {{"p", parameter_id}});
    }

    // PostgreSQL: waits (bounded) until a session is blocked by the one with this pid.
    void wait_until_blocked_by(std::int64_t pid) {
        DbSession watcher = server_->db();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            const auto row = watcher.query_one(
                "SELECT count(*) FROM pg_stat_activity WHERE :pid = ANY(pg_blocking_pids(pid))",
                {{"pid", pid}});
            watcher.rollback();
            if (row && row->integer(0).value_or(0) > 0) return;
            std::this_thread::yield();
        }
        ADD_FAILURE() << "no request waited for the removing session";
    }

    core::testing::TempDir dir_;
    std::unique_ptr<OwnDatabase> database_;
    std::unique_ptr<core::testing::BackendServer> server_;
    core::User anna_;
};

TEST_P(RestoresBesideEdits, EditsBesideRestoresAnswerAsSpecifiedAndNeverDeadlock) {
    if (skipped()) return;
    const MixCatalogue made = fill();
    const auto wrong = zelmo::testing::run_restore_edit_mix(
        made, {[&](int, const std::string& path) { return get(path); },
               [&](int, const std::string& path, const httplib::Params& form) {
                   return post(path, form);
               }});
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers, the first: " << wrong.front();
    if (GetParam() == Dialect::postgresql) {
        wait_for_parameter_index_threads();
        server_.reset();
        EXPECT_EQ(database_->deadlocks_after_its_sessions(), 0);
    }
}

// The link of a parameter that is removed while the link is made: by a restore (which the
// link waits for, then finds the parameter gone) and by a change of the parameter that takes
// no catalogue lock (the link's foreign key then finds it gone). Both answer 404 and store no
// link.
TEST_P(RestoresBesideEdits, ALinkToAParameterRemovedMeanwhileIsTheMissingParameter) {
    if (skipped()) return;
    struct Case {
        const char* label;
        bool by_restore;
    };
    for (const Case c : {Case{"by a restore", true}, Case{"by a plain deletion", false}}) {
        SCOPED_TRACE(c.label);
        reset_parameter_index_state();
        const MixCatalogue made = fill();
        const RecordId removed = made.parameters[3];
        ASSERT_EQ(links_to(removed).size(), 1u);
        DbSession removing = server_->backend().engine->session(Intent::write);
        std::int64_t pid = 0;
        if (GetParam() == Dialect::postgresql)
            pid = removing.query_one("SELECT pg_backend_pid()")->integer(0).value_or(0);
        if (c.by_restore) {
            core::lock_owner_for_restore(removing, anna_.id);
            auto entry = *core::find_record<core::PricingHistory>(removing, made.without_the_later);
            restore_history_entry_area(removing, anna_, entry, *find_history_area("catalog"),
                                       "Stand 1");
        } else {
            removing.execute("DELETE FROM " +
                                 removing.engine().table("zavovez_calculation_parameters") +
                                 " WHERE id = :id",
                             {{"id", removed}});
        }
        // The first article, which stays, gets the link.
        const std::string path =
            "/settings/products/" + std::to_string(made.products[0]) + "/parameters";
        auto linking = std::async(std::launch::async, [&] {
            return post(path,
                        {{"parameter_id", std::to_string(removed)}, {"quantity_factor", "3"}});
        });
        // On SQLite the link waits for the removing transaction's hold of the database anyway.
        if (GetParam() == Dialect::postgresql) wait_until_blocked_by(pid);
        removing.commit();
        const auto answer = linking.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404) << answer->body;
        EXPECT_TRUE(links_to(removed).empty());
        EXPECT_FALSE(core::find_record<core::CalculationParameter>(removing, removed));
        removing.close();
    }
}

// A page that would fill search columns stored without them, while another transaction holds
// what that write needs (SQLite: the database; PostgreSQL: the owner's catalogue, as an edit
// or a restore holds it): the page is served at once and the columns stay empty; the next
// build of the owner's index after the hold fills them.
TEST_P(RestoresBesideEdits, AParameterPageIsServedWhileItsDerivedWriteWouldWait) {
    if (skipped()) return;
    const MixCatalogue made = fill();
    const RecordId blech = made.parameters[0];
    const std::string table = server_->backend().engine->table("zavovez_calculation_parameters");
    auto name_index = [&]() -> std::optional<std::string> {
        DbSession session = server_->db();
        return session
            .query_one("SELECT name_index FROM " + table + " WHERE id = :id", {{"id", blech}})
            ->text(0);
    };
    {
        DbSession session = server_->backend().engine->session(Intent::write);
        session.execute("UPDATE " + table + " SET name_index = NULL WHERE id = :id",
                        {{"id", blech}});
        session.commit();
    }
    reset_parameter_index_state();
    const std::string path = "/settings/parameters/" + std::to_string(blech);
    {
        DbSession holding = server_->backend().engine->session(Intent::write);
        if (GetParam() == Dialect::postgresql)
            core::lock_owner_catalogue(holding, anna_.id);
        else
            holding.execute("UPDATE " + table + " SET color = color WHERE id = :id",
                            {{"id", made.parameters[1]}});
        const auto page = get(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << page->body.substr(0, 300);
        EXPECT_FALSE(name_index().has_value());
        holding.rollback();
    }
    // The next build of the owner's index (an edit marks it so) writes what was left.
    clear_parameter_index_cache(anna_.id);
    const auto again = get(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(name_index(), std::optional<std::string>("blech"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, RestoresBesideEdits,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) {
                             return std::string(core::dialect_name(info.param));
                         });

}  // namespace
}  // namespace zelmo::calculation
