#include "app/sales/search/kept_owner_keys.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/db/request_cancel.h"

// Keys nobody keeps yet are read by one request at a time per database and owner; the
// others wait for the turn, and a waiting request stops with its request.
namespace zelmo::sales::testing {
namespace {

using Kept = KeptOwnerKeys<int, 4>;

// Waits, with a bound, until `kept` has `count` requests waiting for a turn.
bool waiting_becomes(Kept& kept, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kept.waiting() != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(KeptOwnerKeysTurns, ASecondReaderOfTheOwnerWaitsUntilTheFirstHasKeptItsKeys) {
    Kept kept;
    std::optional<Kept::ReadTurn> first(kept.read_turn(1, 7));
    // Another owner, or the same owner of another database, has a turn of its own.
    { const Kept::ReadTurn other_owner = kept.read_turn(1, 8); }
    { const Kept::ReadTurn other_database = kept.read_turn(2, 7); }
    EXPECT_EQ(kept.waiting(), 0U);

    std::atomic<bool> second_read = false;
    std::shared_ptr<const int> found_by_second;
    std::thread second([&] {
        const Kept::ReadTurn turn = kept.read_turn(1, 7);
        found_by_second = kept.find(1, 7);
        second_read = true;
    });
    EXPECT_TRUE(waiting_becomes(kept, 1));
    EXPECT_FALSE(second_read);
    kept.keep(1, 7, std::make_shared<const int>(42), kept.generation());
    first.reset();
    second.join();
    EXPECT_TRUE(second_read);
    ASSERT_TRUE(found_by_second);
    EXPECT_EQ(*found_by_second, 42);
    EXPECT_EQ(kept.waiting(), 0U);
}

TEST(KeptOwnerKeysTurns, AWaitingRequestStopsWithItsRequestAndTheTurnGoesOn) {
    Kept kept;
    std::optional<Kept::ReadTurn> first(kept.read_turn(1, 7));
    auto cancel = std::make_shared<core::RequestCancel>();
    std::optional<core::CancelReason> stopped;
    std::thread waiter([&] {
        const core::ScopedRequestCancel scope(cancel);
        try {
            const Kept::ReadTurn turn = kept.read_turn(1, 7);
        } catch (const core::RequestCancelled& e) {
            stopped = e.reason();
        }
    });
    EXPECT_TRUE(waiting_becomes(kept, 1));
    cancel->cancel(core::CancelReason::client_gone);
    waiter.join();
    EXPECT_EQ(stopped, core::CancelReason::client_gone);
    EXPECT_EQ(kept.waiting(), 0U);
    // The stopped request took no turn: once the first gives its turn up, the next one
    // gets it at once.
    first.reset();
    const Kept::ReadTurn next = kept.read_turn(1, 7);
}

// A search that read its keys before a restore emptied the kept ones (clear, as the
// restore's registered clear calls it) offers them after it: they hold the database as it
// was and are not kept, while keys read after the restore are.
TEST(KeptOwnerKeysRestore, KeysReadBeforeARestoresClearAreNotKeptAfterIt) {
    Kept kept;
    kept.keep(1, 7, std::make_shared<const int>(1), kept.generation());
    // The search begins: nobody keeps owner 8's keys, so it takes the turn and reads them.
    const std::uint64_t read_under = kept.generation();
    std::optional<Kept::ReadTurn> turn(kept.read_turn(1, 8));
    const auto read_before = std::make_shared<const int>(41);
    kept.clear();
    EXPECT_FALSE(kept.find(1, 7));
    kept.keep(1, 8, read_before, read_under);
    turn.reset();
    EXPECT_FALSE(kept.find(1, 8)) << "keys read before the restore were kept";
    // Another database's keys read before the restore are not kept either.
    kept.keep(2, 8, read_before, read_under);
    EXPECT_FALSE(kept.find(2, 8));
    // The next search reads the restored database and keeps its keys.
    kept.keep(1, 8, std::make_shared<const int>(42), kept.generation());
    const auto found = kept.find(1, 8);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, 42);
}

}  // namespace
}  // namespace zelmo::sales::testing
