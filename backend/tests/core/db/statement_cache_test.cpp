// Statements are kept per pooled connection (SQLite: on its own handle; PostgreSQL: named
// statements on the server): a kept statement must behave like a fresh one whatever ran
// on it before, on a connection that replaced a lost one and after the table changed.
#include <gtest/gtest.h>

#include "app/core/db/engine.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

class StatementCache : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        settings_ = dialect_test_settings(GetParam(), dir_.path(), "cache");
        if (!settings_) ZELMO_POSTGRES_MISSING();
        engine_ = Engine::create(*settings_);
        ensure_schema(*engine_, *settings_);
        DbSession session = engine_->session();
        session.execute(GetParam() == Dialect::sqlite
                            ? "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n REAL UNIQUE)"
                            : "CREATE TABLE t (id SERIAL PRIMARY KEY, v TEXT, n DOUBLE PRECISION "
                              "UNIQUE)");
        session.commit();
    }
    bool postgres() const { return GetParam() == Dialect::postgresql; }

    // The server process of the connection the next session takes.
    std::int64_t next_backend_pid() {
        DbSession session = engine_->session();
        return session.query_one("SELECT pg_backend_pid()")->integer(0).value_or(0);
    }

    // Ends a server process from outside the pool, as a restarted server or a pooler would.
    void end_backend(std::int64_t pid) {
        auto other = Engine::create(*settings_);
        DbSession session = other->session();
        // Waits until the process has ended.
        session.query("SELECT pg_terminate_backend(:pid, 10000)", {{"pid", pid}});
        session.commit();
    }

    TempDir dir_;
    std::optional<DatabaseSettings> settings_;
    std::shared_ptr<Engine> engine_;
};

TEST_P(StatementCache, KeptStatementsForgetTheirLastValuesAndFailures) {
    if (!engine_) return;
    const std::string insert = "INSERT INTO t (v, n) VALUES (:v, :n)";
    const std::string select = "SELECT v, n FROM t WHERE n = :n";
    DbSession session = engine_->session(Intent::write);
    struct Case {
        SqlValue v;
        SqlValue n;
        std::optional<std::string> text;
    } cases[] = {
        {std::string("erster"), 1.5, "erster"},
        {SqlValue(), 2.5, std::nullopt},  // null after a text on the same statement
        {std::int64_t{7}, 3.5, "7"},
        {true, 4.5, "1"},
        {std::string("fünfter"), 5.5, "fünfter"},
    };
    for (const auto& c : cases) EXPECT_EQ(session.execute(insert, {{"v", c.v}, {"n", c.n}}), 1);
    // A failure on a kept statement leaves it usable (PostgreSQL ends the transaction
    // with the failure, so there the next one uses it).
    if (postgres()) session.commit();
    EXPECT_THROW(session.execute(insert, {{"v", std::string("doppelt")}, {"n", 1.5}}), DbError);
    if (postgres()) session.rollback();
    EXPECT_EQ(session.execute(insert, {{"v", std::string("danach")}, {"n", 6.5}}), 1);
    for (const auto& c : cases) {
        auto row = session.query_one(select, {{"n", c.n}});
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->text(0), c.text);
        EXPECT_EQ(row->number(1), std::get<double>(c.n));
    }
    EXPECT_FALSE(session.query_one(select, {{"n", 9.5}}).has_value());
    // The same text with a whole number where a fraction stood before.
    EXPECT_EQ(session.execute(insert, {{"v", std::string("ganz")}, {"n", std::int64_t{8}}}), 1);
    EXPECT_EQ(session.query_one(select, {{"n", std::int64_t{8}}})->text(0), "ganz");
    EXPECT_EQ(session.query_one(select, {{"n", 8.0}})->text(0), "ganz");
    // More texts than the cache keeps: earlier ones are prepared again.
    for (int i = 0; i < 300; ++i)
        session.query("SELECT " + std::to_string(i) + " FROM t WHERE n = :n", {{"n", 1.5}});
    EXPECT_EQ(session.query_one(select, {{"n", 1.5}})->text(0), "erster");
    session.commit();

    // The next session on the pooled connection sees the same, committed.
    DbSession next = engine_->session();
    EXPECT_EQ(next.query(select, {{"n", 2.5}}).size(), 1u);
    EXPECT_EQ(next.query("SELECT COUNT(*) FROM t").front().integer(0), 7);
    // A placeholder count that differs from the values is a programming error.
    EXPECT_THROW(next.query(select, {}), std::logic_error);
}

TEST_P(StatementCache, ValuesComeBackAsTheirKinds) {
    if (!engine_) return;
    DbSession session = engine_->session();
    auto row =
        session.query_one("SELECT :a + 1, :b, :c, COUNT(*) FROM t WHERE v IS NULL OR v <> :e",
                          {{"a", std::int64_t{41}},
                           {"b", std::string("Text mit 'Zeichen'")},
                           {"c", SqlValue()},
                           {"e", std::string("x")}});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->integer(0), 42);
    EXPECT_EQ(row->text(1), "Text mit 'Zeichen'");
    EXPECT_TRUE(row->is_null(2));
    EXPECT_EQ(row->integer(3), 0);
    // Casts and quoted colons are no placeholders.
    auto literal = session.query_one("SELECT CAST('a:b' AS TEXT), :n", {{"n", std::int64_t{3}}});
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->text(0), "a:b");
    EXPECT_EQ(literal->integer(1), 3);
}

// A connection lost under the pool (the server ended it) is replaced, and the statements
// kept on the old one are prepared again on the new one.
TEST_P(StatementCache, AReplacedConnectionKeepsWorking) {
    if (!engine_) return;
    const std::string select = "SELECT COUNT(*) FROM t WHERE n > :n";
    {
        DbSession session = engine_->session();
        EXPECT_EQ(session.query_one(select, {{"n", 0.0}})->integer(0), 0);
        session.commit();
    }
    if (postgres()) {
        // The connection the next session takes ends while it is idle in the pool; the
        // session's first statement, prepared or one-time, finds it gone and runs on a new
        // one, in a transaction: the session never sees the lost connection.
        for (const std::string& first : {select, std::string("SET LOCAL statement_timeout = 0")}) {
            const std::int64_t pid = next_backend_pid();
            end_backend(pid);
            DbSession use = engine_->session(Intent::write);
            use.execute(first, first == select ? NamedValues{{"n", 0.0}} : NamedValues{});
            use.execute("INSERT INTO t (v, n) VALUES (:v, :n)",
                        {{"v", std::string("neu")}, {"n", 1.0}});
            EXPECT_NE(use.query_one("SELECT pg_backend_pid()")->integer(0), pid) << first;
            use.rollback();
            EXPECT_EQ(engine_->session().query_one(select, {{"n", 0.0}})->integer(0), 0) << first;
        }
    } else {
        engine_->close_idle_connections();
    }
    // ... and the next one runs the kept text on a fresh connection.
    DbSession session = engine_->session();
    EXPECT_EQ(session.query_one(select, {{"n", 0.0}})->integer(0), 0);
}

// A column added to a table that a kept statement reads whole: the statement answers with
// the new column instead of failing on its old plan.
TEST_P(StatementCache, AChangedTableIsReadWithItsNewColumns) {
    if (!engine_) return;
    const std::string select = "SELECT * FROM t WHERE n = :n";
    {
        DbSession session = engine_->session(Intent::write);
        session.execute("INSERT INTO t (v, n) VALUES (:v, :n)",
                        {{"v", std::string("a")}, {"n", 1.0}});
        EXPECT_EQ(session.query_one(select, {{"n", 1.0}})->values.size(), 3u);
        session.commit();
    }
    {
        // A second connection changes the table while the first one is idle in the pool.
        DbSession first = engine_->session();
        DbSession change = engine_->session(Intent::write);
        change.execute("ALTER TABLE t ADD COLUMN w TEXT");
        change.commit();
        EXPECT_EQ(first.query_one(select, {{"n", 1.0}})->values.size(), 4u);
        first.commit();
    }
    for (int i = 0; i < 3; ++i) {
        DbSession session = engine_->session();
        EXPECT_EQ(session.query_one(select, {{"n", 1.0}})->values.size(), 4u);
    }
}

// A widened page cache lasts as long as its transaction: the pooled connection goes back
// to SQLite's default, whether the transaction was committed or rolled back, and what was
// written under it is stored as usual.
TEST_P(StatementCache, AWidenedPageCacheEndsWithItsTransaction) {
    if (!engine_) return;
    auto cache_size = [](DbSession& session) {
        return session.query_one("PRAGMA cache_size")->integer(0).value_or(0);
    };
    for (const bool commit : {true, false}) {
        DbSession session = engine_->session(Intent::write);
        session.widen_page_cache(16);
        if (!postgres()) {
            EXPECT_EQ(cache_size(session), -16 * 1024);
        }
        session.execute("INSERT INTO t (v, n) VALUES (:v, :n)",
                        {{"v", std::string("breit")}, {"n", commit ? 1.0 : 2.0}});
        if (commit) {
            session.commit();
        } else {
            session.rollback();
        }
        // Every pooled connection: the one used above is among them.
        std::vector<DbSession> all;
        for (std::size_t i = 0; i < engine_->idle_connections() + 1; ++i) {
            all.push_back(engine_->session());
            if (!postgres()) {
                EXPECT_EQ(cache_size(all.back()), -2000);
            }
        }
    }
    DbSession session = engine_->session();
    EXPECT_EQ(session.query("SELECT v FROM t WHERE v = :v", {{"v", std::string("breit")}}).size(),
              1u);
}

// The transaction begins with the session's first statement and holds every later one:
// they share one transaction id and start time, and a rollback takes back what they wrote.
// A session whose first statement fails, or that runs none, leaves its connection with no
// transaction open.
TEST_P(StatementCache, TheFirstStatementOpensTheTransaction) {
    if (!engine_) return;
    if (!postgres()) return;  // SQLite begins its transaction when the session opens
    const std::string started = "SELECT txid_current(), CAST(now() AS TEXT)";
    {
        DbSession session = engine_->session(Intent::write);
        const auto first = session.query_one(started);
        session.execute("INSERT INTO t (v, n) VALUES (:v, :n)",
                        {{"v", std::string("zurück")}, {"n", 1.0}});
        const auto second = session.query_one(started);
        EXPECT_EQ(first->values, second->values);
        session.rollback();
    }
    {
        // A first statement that fails ends the transaction it opened: nothing of it stays.
        DbSession session = engine_->session(Intent::write);
        EXPECT_THROW(session.execute("INSERT INTO t (id, v) VALUES (:id, :v)",
                                     {{"id", std::string("keine Zahl")}, {"v", std::string("x")}}),
                     DbError);
        session.rollback();
    }
    // A session that ran nothing, committed or not; every session here took the same
    // connection, and it is left with no transaction open.
    const std::int64_t pid = next_backend_pid();
    engine_->session().commit();
    { DbSession unused = engine_->session(Intent::write); }
    DbSession session = engine_->session();
    EXPECT_EQ(session.query_one("SELECT COUNT(*) FROM t")->integer(0), 0);
    EXPECT_EQ(session.query_one("SELECT pg_backend_pid()")->integer(0), pid);
    session.rollback();
    auto other = Engine::create(*settings_);
    DbSession watch = other->session();
    EXPECT_EQ(
        watch.query_one("SELECT state FROM pg_stat_activity WHERE pid = :pid", {{"pid", pid}})
            ->text(0),
        "idle");
}

// A reading session may run without a transaction: each statement on its own (what one sets
// for its transaction is gone at the next), no BEGIN and no ROLLBACK, writes refused; its
// first statement still survives a connection lost in the pool.
TEST_P(StatementCache, AReadingSessionWithoutTransactionRunsEachStatementOnItsOwn) {
    if (!engine_) return;
    const std::string set = "SELECT set_config('zelmo.probe', 'an', true)";
    const std::string get = "SELECT current_setting('zelmo.probe', true)";
    auto probe_after_set = [&](bool without) {
        DbSession session = engine_->session();
        if (without) session.read_without_transaction();
        session.query(set);
        return session.query_one(get)->text(0).value_or("");
    };
    if (!postgres()) {
        // SQLite has no such settings; the session reads as any other.
        DbSession session = engine_->session();
        session.read_without_transaction();
        EXPECT_EQ(session.query_one("SELECT COUNT(*) FROM t")->integer(0), 0);
        return;
    }
    EXPECT_EQ(probe_after_set(false), "an");
    EXPECT_NE(probe_after_set(true), "an");
    {
        DbSession session = engine_->session();
        session.read_without_transaction();
        EXPECT_THROW(session.execute("INSERT INTO t (v, n) VALUES (:v, :n)",
                                     {{"v", std::string("nie")}, {"n", 2.0}}),
                     std::logic_error);
        EXPECT_THROW(engine_->session(Intent::write).read_without_transaction(), std::logic_error);
        DbSession begun = engine_->session();
        begun.query(get);
        EXPECT_THROW(begun.read_without_transaction(), std::logic_error);
    }
    const std::int64_t pid = next_backend_pid();
    end_backend(pid);
    std::int64_t next = 0;
    {
        DbSession session = engine_->session();
        session.read_without_transaction();
        EXPECT_EQ(session.query_one("SELECT COUNT(*) FROM t")->integer(0), 0);
        next = session.query_one("SELECT pg_backend_pid()")->integer(0).value_or(0);
        EXPECT_NE(next, pid);
    }
    // The connection is given back with nothing open on it.
    auto other = Engine::create(*settings_);
    DbSession watch = other->session();
    EXPECT_EQ(
        watch.query_one("SELECT state FROM pg_stat_activity WHERE pid = :pid", {{"pid", next}})
            ->text(0),
        "idle");
}

// One request after another takes the connection the last one gave back, so a quiet
// server works on one warm connection instead of cycling through the pool.
TEST_P(StatementCache, ASessionTakesTheMostRecentlyReturnedConnection) {
    if (!engine_) return;
    if (!postgres()) return;  // a connection is told by its server process
    std::vector<DbSession> open;
    std::vector<std::int64_t> pids;
    for (int i = 0; i < 3; ++i) {
        open.push_back(engine_->session());
        pids.push_back(open.back().query_one("SELECT pg_backend_pid()")->integer(0).value_or(0));
    }
    // Given back in the order 0, 2, 1: the last one given back is taken next, every time.
    open[0].commit();
    open[2].commit();
    open[1].commit();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(next_backend_pid(), pids[1]) << i;
}

INSTANTIATE_TEST_SUITE_P(Dialects, StatementCache,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) {
                             return info.param == Dialect::sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
