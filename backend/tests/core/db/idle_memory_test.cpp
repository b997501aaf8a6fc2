// After a burst of requests the idle pooled connections give their page caches back;
// the data stays as it was and the next session reads it again from the file.
#include <gtest/gtest.h>

#include <string>

#include "app/core/db/engine.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

class IdleMemory : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        auto settings = dialect_test_settings(GetParam(), dir_.path(), "idle_memory");
        if (!settings) ZELMO_POSTGRES_MISSING();
        engine_ = Engine::create(*settings);
        ensure_schema(*engine_, *settings);
        DbSession session = engine_->session(Intent::write);
        session.execute(GetParam() == Dialect::sqlite
                            ? "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"
                            : "CREATE TABLE t (id SERIAL PRIMARY KEY, v TEXT)");
        // About 2 MB of rows, so a full read fills a connection's page cache.
        for (int i = 0; i < 4000; ++i)
            session.execute("INSERT INTO t (v) VALUES (:v)",
                            {{"v", std::string(500, 'a' + i % 26)}});
        session.commit();
    }

    // Reads every row on two connections at once, so both hold pages when they go idle.
    void read_on_two_connections() {
        DbSession first = engine_->session();
        DbSession second = engine_->session();
        for (DbSession* session : {&first, &second}) {
            const auto row = session->query_one("SELECT COUNT(*), SUM(LENGTH(v)) FROM t");
            ASSERT_TRUE(row.has_value());
            EXPECT_EQ(row->integer(0), 4000);
            EXPECT_EQ(row->integer(1), 4000 * 500);
        }
    }

    TempDir dir_;
    std::shared_ptr<Engine> engine_;
};

TEST_P(IdleMemory, IdleConnectionsGiveTheirPagesBackAndReadTheSameAfterwards) {
    if (!engine_) return;
    read_on_two_connections();
    ASSERT_EQ(engine_->idle_connections(), 2u);
    const std::size_t released = engine_->release_idle_memory();
    if (GetParam() == Dialect::sqlite) {
        // Both caches (2,000 KiB each) were full; nothing is left to give a second time.
        EXPECT_GT(released, std::size_t{3} << 20);
    } else {
        EXPECT_EQ(released, 0u);  // the server keeps its pages
    }
    EXPECT_EQ(engine_->release_idle_memory(), 0u);
    // The connections stay in the pool and read the same rows again.
    EXPECT_EQ(engine_->idle_connections(), 2u);
    read_on_two_connections();
    if (GetParam() == Dialect::sqlite) {
        EXPECT_GT(engine_->release_idle_memory(), 0u);
    }
}

// A connection in use keeps its pages: only the idle ones are the pool's to empty.
TEST_P(IdleMemory, AConnectionInUseKeepsItsPages) {
    if (!engine_) return;
    DbSession busy = engine_->session();
    ASSERT_TRUE(busy.query_one("SELECT SUM(LENGTH(v)) FROM t"));
    EXPECT_EQ(engine_->release_idle_memory(), 0u);
    const auto row = busy.query_one("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->integer(0), 4000);
}

INSTANTIATE_TEST_SUITE_P(Dialects, IdleMemory,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) {
                             return info.param == Dialect::sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
