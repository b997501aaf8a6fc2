// PostgreSQL ends a pool's connections (idle_session_timeout, a firewall, a failover, an
// operator's pg_terminate_backend): a connection lost while idle in the pool is replaced
// within the next statement, one lost inside a transaction fails that request as
// unavailable (503), and neither frees anything a statement still holds. Every connection the
// tests end is one of their own: the engines name themselves with an application_name of the
// test's, and only sessions of that name are ended.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/db/query_batch.h"
#include "app/core/db/request_cancel.h"
#include "app/core/db/storage_failures.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/web/application.h"
#include "core/db/db_test_support.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

using namespace std::chrono_literals;

// The test server's address with the sessions named `name`.
std::string named_url(const std::string& url, const std::string& name) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "application_name=" + name;
}

// Ends every session named `name` (none of the caller's own) and waits until each has gone;
// how many were ended.
std::int64_t end_sessions_named(const std::string& url, const std::string& name) {
    DatabaseSettings settings;
    settings.raw_database_url = settings.database_url = named_url(url, name + "_ender");
    auto ender = Engine::create(settings);
    DbSession session = ender->session();
    // The pids first, each ended on its own: nothing but these is ever ended.
    const auto own = session.query(
        "SELECT pid FROM pg_stat_activity WHERE application_name = :name", {{"name", name}});
    std::int64_t ended = 0;
    for (const SqlRow& row : own) {
        ended += session
                     .query_one("SELECT pg_terminate_backend(:pid, 10000)",
                                {{"pid", row.integer(0).value_or(0)}})
                     ->integer(0)
                     .value_or(0);
    }
    return ended;
}

class LostConnections : public ::testing::Test {
  protected:
    void SetUp() override {
        auto url = postgres_test_url();
        if (!url) ZELMO_POSTGRES_MISSING();
        url_ = *url;
        name_ = unique_name("lost");
        DatabaseSettings settings;
        settings.raw_database_url = settings.database_url = named_url(url_, name_);
        engine_ = Engine::create(settings);
        table_ = unique_name("lost_rows");
        DbSession create = engine_->session(Intent::write);
        create.execute("CREATE TABLE " + table_ + " (n INTEGER NOT NULL)");
        create.commit();
    }
    void TearDown() override {
        if (!engine_) return;
        DbSession session = engine_->session(Intent::write);
        session.execute("DROP TABLE IF EXISTS " + table_);
        session.commit();
    }

    std::int64_t end_own_sessions() { return end_sessions_named(url_, name_); }
    std::int64_t stored_rows() {
        DbSession session = engine_->session();
        return session.query_one("SELECT COUNT(*) FROM " + table_)->integer(0).value_or(-1);
    }

    std::string url_;
    std::string name_;
    std::string table_;
    std::shared_ptr<Engine> engine_;
};

// Every way a request's first statement reaches the server finds the idle connection gone
// and goes on on a new one; under a request's stop, whose watch moves with it.
TEST_F(LostConnections, AConnectionLostWhileIdleIsReplacedByEveryKindOfFirstStatement) {
    struct Case {
        const char* name;
        std::function<void(DbSession&)> run;
        Intent intent = Intent::write;
    };
    const std::string insert = "INSERT INTO " + table_ + " (n) VALUES (:n)";
    const std::vector<Case> cases = {
        {"Abfrage",
         [](DbSession& s) { EXPECT_EQ(s.query_one("SELECT 7")->integer(0).value_or(0), 7); }},
        {"Änderung",
         [&](DbSession& s) {
             EXPECT_EQ(s.execute(insert, {{"n", std::int64_t{1}}}), 1);
             s.commit();
         }},
        {"Stapel in einer Leitung",
         [](DbSession& s) {
             QueryBatch batch;
             std::vector<SqlRow> first;
             std::vector<SqlRow> second;
             batch.add("SELECT 1", {}, [&](std::vector<SqlRow>& rows) { first = rows; });
             batch.add("SELECT 2", {}, [&](std::vector<SqlRow>& rows) { second = rows; });
             s.run_batch(batch);
             ASSERT_EQ(first.size(), 1u);
             ASSERT_EQ(second.size(), 1u);
             EXPECT_EQ(second.front().integer(0).value_or(0), 2);
         }},
        {"einmalige Anweisung", [](DbSession& s) { s.execute("SET LOCAL lock_timeout = 0"); }},
        {"ohne Transaktion",
         [](DbSession& s) {
             s.read_without_transaction();
             EXPECT_EQ(s.query_one("SELECT 8")->integer(0).value_or(0), 8);
         },
         Intent::read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            DbSession warm = engine_->session();
            warm.query("SELECT 1");
        }
        ASSERT_GE(engine_->idle_connections(), 1u);
        ASSERT_GE(end_own_sessions(), 1);
        const ScopedRequestCancel scope(std::make_shared<RequestCancel>());
        DbSession session = engine_->session(c.intent);
        c.run(session);
        session.close();
        EXPECT_EQ(engine_->idle_connections(), engine_->open_connections());
    }
    EXPECT_EQ(stored_rows(), 1);
}

// Inside a transaction nothing is replaced (what ran on the lost connection is gone): the
// request fails as the database being away, stores nothing, and the pool goes on.
TEST_F(LostConnections, AConnectionLostInsideATransactionFailsAsUnavailableAndStoresNothing) {
    struct Case {
        const char* name;
        bool lost_before_commit;  // else before the second statement
    };
    const std::string insert = "INSERT INTO " + table_ + " (n) VALUES (:n)";
    for (const Case c : {Case{"zwischen Anweisungen", false}, Case{"beim COMMIT", true}}) {
        SCOPED_TRACE(c.name);
        const ScopedRequestCancel scope(std::make_shared<RequestCancel>());
        DbSession session = engine_->session(Intent::write);
        session.execute(insert, {{"n", std::int64_t{1}}});
        ASSERT_GE(end_own_sessions(), 1);
        try {
            if (!c.lost_before_commit) session.execute(insert, {{"n", std::int64_t{2}}});
            session.commit();
            ADD_FAILURE() << "the lost transaction went through";
        } catch (const DbError& error) {
            EXPECT_EQ(storage_failure_of(error), StorageFailure::unavailable) << error.what();
        }
        session.close();
        EXPECT_EQ(stored_rows(), 0);
        EXPECT_EQ(engine_->idle_connections(), engine_->open_connections());
    }
}

// The web edition on PostgreSQL: bursts of parallel dashboard requests while the server ends
// the backend's connections, between the bursts (idle in the pool) and during them (at BEGIN,
// between statements, at COMMIT, inside a pipeline). The process goes on; every answer is the
// page or 503 with Retry-After.
TEST(LostConnectionsWeb, EndedConnectionsAreAnsweredWithThePageOr503AndNeverEndTheProcess) {
    ZELMO_REQUIRE_POSTGRES(url);
    const std::string name = unique_name("lost_web");
    BackendServer server({{"ZELMO_MODE", "web"},
                          {"SECRET_KEY", "lost connections secret"},
                          {"DATA_ENCRYPTION_KEY", "lost connections data key"},
                          {"DATABASE_URL", named_url(url, name)},
                          {"DB_SCHEMA", unique_name("lost_web")},
                          {"DB_CREATE_SCHEMA", "1"}});
    User user;
    user.username = "verloren";
    user.password_hash = "x";
    {
        DbSession session = server.db();
        save_record(session, user);
        session.commit();
    }
    const std::string cookie = server.session_cookie({{"user_id", user.id}});

    struct Answer {
        int status = 0;
        std::string retry_after;
    };
    constexpr int PARALLEL = 16;
    auto burst = [&] {
        std::latch start(PARALLEL);
        std::vector<std::future<Answer>> running;
        for (int i = 0; i < PARALLEL; ++i)
            running.push_back(std::async(std::launch::async, [&] {
                start.arrive_and_wait();
                auto answer = server.client().Get("/dashboard", {{"Cookie", cookie}});
                if (!answer) return Answer{};
                return Answer{answer->status, answer->get_header_value("Retry-After")};
            }));
        std::vector<Answer> answers;
        for (auto& answer : running) answers.push_back(answer.get());
        return answers;
    };
    auto check = [](const std::vector<Answer>& answers, bool all_pages) {
        for (const Answer& answer : answers) {
            if (answer.status == 503 && !all_pages) {
                EXPECT_FALSE(answer.retry_after.empty());
            } else {
                EXPECT_EQ(answer.status, 200);
            }
        }
    };

    check(burst(), true);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("Runde " + std::to_string(round));
        // Idle in the pool: replaced, every request answers the page.
        EXPECT_GE(end_sessions_named(url, name), 1);
        check(burst(), true);
        // During the burst: wherever a request stands, the page or 503.
        std::atomic<bool> done{false};
        std::thread ender([&] {
            while (!done.load()) end_sessions_named(url, name);
        });
        const std::vector<Answer> answers = burst();
        done = true;
        ender.join();
        check(answers, false);
    }
    end_sessions_named(url, name);
    check(burst(), true);
}

}  // namespace
}  // namespace zelmo::core::testing
