// The read-change-write rule's building blocks: which database errors are run again, that
// they are, and that rows are locked in one order whatever order they are named in.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/schema.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "core/db/db_test_support.h"

namespace zelmo::core::testing {
namespace {

TEST(LockConflicts, OnlyDeadlocksAndSerialisationFailuresAreRunAgain) {
    const struct {
        const char* sqlstate;
        bool conflict;
    } cases[] = {
        {"40P01", true},   // deadlock detected
        {"40001", true},   // serialization failure
        {"55P03", false},  // lock not available (NOWAIT): the caller asked not to wait
        {"23505", false},  // unique violation
        {"23503", false},  // foreign key violation
        {"57014", false},  // statement cancelled
        {"40002", false},  // integrity constraint at commit
        {"", false},       // SQLite
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_lock_conflict(DbError(DbError::Kind::other, "x", c.sqlstate)), c.conflict)
            << c.sqlstate;
}

class LockRetry : public ::testing::Test {
  protected:
    TempDir dir_;
    std::shared_ptr<Engine> engine_ = Engine::create(sqlite_settings(dir_.path() / "retry.db"));
};

TEST_F(LockRetry, AConflictRunsTheChangeOnceMoreAndOtherErrorsPassThrough) {
    DbSession session = engine_->session(Intent::write);
    int calls = 0;
    const int result = with_lock_retry(session, [&] {
        session.query("SELECT 1");
        if (++calls == 1) throw DbError(DbError::Kind::other, "deadlock detected", "40P01");
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(session.in_transaction() && calls == 1);

    calls = 0;
    EXPECT_THROW(with_lock_retry(session,
                                 [&]() -> int {
                                     ++calls;
                                     throw DbError(DbError::Kind::unique_violation, "dup", "23505");
                                 }),
                 DbError);
    EXPECT_EQ(calls, 1);
}

// Two rows named in the order opposite to the lock order: while another transaction holds
// the row that comes first (the customers' table sorts before the quotes'), the locker
// waits on it holding nothing, so the later row is still free to lock without waiting.
TEST(LockOrder, RowsAreLockedByTableThenIdWhateverTheOrderGiven) {
    ZELMO_REQUIRE_POSTGRES(url);
    install_data_key(TEST_KEY_TEXT);
    const DatabaseSettings settings = postgres_settings(url, "lock_order");
    ensure_schema(*Engine::create(settings), settings);
    auto engine = Engine::create(settings);
    create_all_tables(*engine);
    RecordId owner = 0, customer = 0, quote = 0;
    {
        DbSession session = engine->session(Intent::write);
        User user;
        user.username = "anna";
        user.password_hash = "x";
        save_record(session, user);
        Customer c;
        c.owner_id = user.id;
        c.name = "Kunde";
        save_record(session, c);
        Quote q;
        q.owner_id = user.id;
        q.number = "OFF-1";
        save_record(session, q);
        session.commit();
        owner = user.id;
        customer = c.id;
        quote = q.id;
    }
    DbSession holder = engine->session(Intent::write);
    lock_rows_in_order(holder, owner, {row_ref<Customer>(customer)});
    const auto pid_row = holder.query_one("SELECT pg_backend_pid()");

    std::promise<std::int64_t> locker_pid;
    auto locker = std::async(std::launch::async, [&] {
        DbSession session = engine->session(Intent::write);
        locker_pid.set_value(session.query_one("SELECT pg_backend_pid()")->integer(0).value_or(0));
        lock_rows_in_order(session, owner, {row_ref<Quote>(quote), row_ref<Customer>(customer)});
        session.commit();
    });
    auto pid_future = locker_pid.get_future();
    ASSERT_EQ(pid_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::int64_t waiter = pid_future.get();
    // Wait until the locker waits for the holder's row lock (or is done, which it cannot be
    // while the customer is held). Only these two sessions are looked at: tests beside this
    // one wait for locks of their own.
    DbSession observer = engine->session();
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; ++i) {
        const auto row = observer.query_one(
            "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = :waiter AND wait_event_type = "
            "'Lock' AND :holder = ANY(pg_blocking_pids(pid))",
            {{"waiter", waiter}, {"holder", pid_row->integer(0).value_or(0)}});
        waiting = row && row->integer(0).value_or(0) > 0;
        observer.rollback();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting) << "the locker never waited for the held customer";

    DbSession probe = engine->session(Intent::write);
    bool quote_free = true;
    try {
        probe.query("SELECT id FROM " + engine->table("zavovez_quotes") +
                        " WHERE id = :id FOR UPDATE NOWAIT",
                    {{"id", quote}});
    } catch (const DbError& error) {
        EXPECT_EQ(error.sqlstate(), "55P03");
        quote_free = false;
    }
    probe.rollback();
    EXPECT_TRUE(quote_free) << "the quote was locked before the customer";
    holder.commit();
    locker.get();
}

}  // namespace
}  // namespace zelmo::core::testing
