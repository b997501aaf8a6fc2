// SQLite statements are kept per pooled connection: a kept statement must behave
// like a fresh one whatever ran on it before.
#include <gtest/gtest.h>

#include "app/core/db/engine.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

class StatementCache : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_ = Engine::create(sqlite_settings(dir_.path() / "cache.db"));
        DbSession session = engine_->session();
        session.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n REAL UNIQUE)");
        session.commit();
    }
    TempDir dir_;
    std::shared_ptr<Engine> engine_;
};

TEST_F(StatementCache, KeptStatementsForgetTheirLastValuesAndFailures) {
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
    for (const auto& c : cases) EXPECT_EQ(session.execute(insert, {c.v, c.n}), 1);
    // A failure on a kept statement leaves it usable.
    EXPECT_THROW(session.execute(insert, {std::string("doppelt"), 1.5}), DbError);
    EXPECT_EQ(session.execute(insert, {std::string("danach"), 6.5}), 1);
    for (const auto& c : cases) {
        auto row = session.query_one(select, {c.n});
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->text(0), c.text);
        EXPECT_EQ(row->number(1), std::get<double>(c.n));
    }
    EXPECT_FALSE(session.query_one(select, {9.5}).has_value());
    // More texts than the cache keeps: earlier ones are prepared again.
    for (int i = 0; i < 300; ++i)
        session.query("SELECT " + std::to_string(i) + " FROM t WHERE n = :n", {1.5});
    EXPECT_EQ(session.query_one(select, {1.5})->text(0), "erster");
    session.commit();

    // The next session on the pooled connection sees the same, committed.
    DbSession next = engine_->session();
    EXPECT_EQ(next.query(select, {2.5}).size(), 1u);
    EXPECT_EQ(next.query("SELECT COUNT(*) FROM t").front().integer(0), 6);
    // A placeholder count that differs from the values is a programming error.
    EXPECT_THROW(next.query(select, {}), std::logic_error);
}

}  // namespace
