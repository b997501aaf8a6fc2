// The pool never opens more connections than it may: a session waits a bounded time for a
// free one and then fails as unavailable, a server that refuses for want of slots is waited
// for, idle connections beyond the kept ones close after their idle time, and statement
// names never repeat across connections.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/db/engine.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<Engine> plain_engine(const std::string& url) {
    Engine::Options options;
    options.connection = engine_options_for(url);
    return Engine::create(options);
}

class Pool : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        settings_ = dialect_test_settings(GetParam(), dir_.path(), "pool");
        if (!settings_) ZELMO_POSTGRES_MISSING();
    }
    std::shared_ptr<Engine> engine(std::size_t size, std::chrono::milliseconds wait,
                                   std::size_t kept = 4,
                                   std::chrono::milliseconds idle = 60'000ms) {
        Engine::Options options;
        options.connection = engine_options_for(settings_->database_url);
        options.max_connections = size;
        options.connection_wait = wait;
        options.idle_kept = kept;
        options.idle_close_after = idle;
        return Engine::create(options);
    }

    TempDir dir_;
    std::optional<DatabaseSettings> settings_;
};

TEST_P(Pool, ASessionWaitsABoundedTimeForAFreeConnectionThenFailsAsUnavailable) {
    if (!settings_) return;
    auto pool = engine(1, 150ms);
    DbSession holder = pool->session();
    holder.query("SELECT 1");
    DbSession waiting = pool->session();
    try {
        waiting.query("SELECT 1");
        FAIL() << "a second connection was opened";
    } catch (const DbError& error) {
        EXPECT_EQ(error.kind(), DbError::Kind::unavailable) << error.what();
    }
    EXPECT_EQ(pool->open_connections(), 1u);
    holder.commit();
    EXPECT_EQ(waiting.query("SELECT 1").size(), 1u);
}

TEST_P(Pool, IdleConnectionsBeyondTheKeptOnesCloseAfterTheirIdleTime) {
    if (!settings_) return;
    auto pool = engine(8, 10'000ms, 1, 40ms);
    {
        std::vector<DbSession> sessions;
        for (int i = 0; i < 5; ++i) {
            sessions.push_back(pool->session());
            sessions.back().query("SELECT 1");
        }
        for (auto& s : sessions) s.commit();
    }
    // Closed in the background, a few times per idle time; waited for, never timed.
    for (int i = 0; i < 500 && pool->open_connections() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool->open_connections(), 1u);
    EXPECT_EQ(pool->idle_connections(), 1u);
    DbSession again = pool->session();
    EXPECT_EQ(again.query("SELECT 1").size(), 1u);
}

// The server's own failures reach the frame by kind: a full disk, a connection it ended.
TEST_P(Pool, AFullDiskAndALostConnectionAreToldFromOtherFailures) {
    if (!settings_) return;
    auto pool = engine(4, 10'000ms);
    auto kind_of = [&](const std::vector<std::string>& statements) {
        DbSession session = pool->session(Intent::write);
        try {
            for (const auto& statement : statements) session.execute(statement);
        } catch (const DbError& error) {
            return error.kind();
        }
        return DbError::Kind::other;
    };
    if (GetParam() == Dialect::sqlite) {
        // SQLite says SQLITE_FULL for a file held to its page count as for a full disk.
        EXPECT_EQ(kind_of({"CREATE TABLE grows (t TEXT)", "PRAGMA max_page_count = 3",
                           "INSERT INTO grows VALUES (printf('%.*c', 100000, 'x'))"}),
                  DbError::Kind::disk_full);
    } else {
        const std::string raise_full =
            "CREATE FUNCTION pg_temp.full() RETURNS int LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'kein Platz' USING ERRCODE = 'disk_full'; END $$";
        EXPECT_EQ(kind_of({raise_full, "SELECT pg_temp.full()"}), DbError::Kind::disk_full);
        EXPECT_EQ(kind_of({"DO $$ BEGIN RAISE EXCEPTION 'kein Platz' USING ERRCODE = "
                           "'disk_full'; END $$"}),
                  DbError::Kind::disk_full);
        EXPECT_EQ(kind_of({"SELECT 1", "SELECT pg_terminate_backend(pg_backend_pid())"}),
                  DbError::Kind::unavailable);
    }
    EXPECT_EQ(kind_of({"SELECT * FROM no_such_table"}), DbError::Kind::other);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Pool, ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) {
                             return info.param == Dialect::sqlite ? "SQLite" : "PostgreSQL";
                         });

// A role that may hold two connections: the server refuses a third with "too many
// connections" (53300), as it refuses every client once max_connections is reached.
TEST(PoolOnPostgres, ARefusalForWantOfSlotsIsWaitedForWithinTheBound) {
    ZELMO_REQUIRE_POSTGRES(url);
    const std::string role = unique_name("pool_role");
    const std::string password = "pool-role-password";
    auto admin = plain_engine(url);
    {
        DbSession session = admin->session();
        session.execute("CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 2 PASSWORD '" + password +
                        "'");
        session.commit();
    }
    DatabaseUrl address = DatabaseUrl::parse(url);
    address.username = role;
    address.password = password;
    Engine::Options options;
    options.connection = engine_options_for(address.render());
    options.max_connections = 6;
    options.connection_wait = 30'000ms;
    auto pool = Engine::create(options);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                try {
                    DbSession session = pool->session();
                    session.query("SELECT pg_sleep(0.005)");
                    session.commit();
                } catch (const std::exception& error) {
                    ADD_FAILURE() << error.what();
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The server's limit held: of six sessions at a time at most two had a connection.
    EXPECT_LE(pool->open_connections(), 2u);
    pool.reset();
    DbSession session = admin->session();
    session.execute("DROP ROLE " + role);
    session.commit();
}

TEST(PoolOnPostgres, StatementNamesAreNeverTheSameOnTwoConnections) {
    ZELMO_REQUIRE_POSTGRES(url);
    auto first = plain_engine(url);
    auto second = plain_engine(url);
    std::set<std::string> seen;
    std::size_t names = 0;
    for (auto* pool : {&first, &second}) {
        DbSession session = (*pool)->session();
        session.query("SELECT 1 WHERE 1 = :one", {{"one", std::int64_t{1}}});
        session.query("SELECT 2 WHERE 2 = :two", {{"two", std::int64_t{2}}});
        for (const auto& row : session.query("SELECT name FROM pg_prepared_statements")) {
            seen.insert(*row.text(0));
            ++names;
        }
        session.commit();
    }
    EXPECT_GE(names, 4u);
    EXPECT_EQ(seen.size(), names);
}

}  // namespace
