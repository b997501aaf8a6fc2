#include "app/core/platform/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace zelmo::core;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until the count reaches `at_least`.
bool returns_reach(const IdleMemoryReturn& idle, std::size_t at_least) {
    for (int i = 0; i < 1000 && idle.returns() < at_least; ++i) std::this_thread::sleep_for(5ms);
    return idle.returns() >= at_least;
}

}  // namespace

TEST(IdleMemoryReturn, GivesBackOnceAfterRequestsStopAndNeverWhileBusyOrUntouched) {
    // The caches' release runs before each return, so that the trim finds their memory free.
    std::atomic<std::size_t> releases{0};
    IdleMemoryReturn idle(100ms, [&releases] { ++releases; });
    // Nothing came: nothing to give back.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(idle.returns(), 0u);

    // Requests keep coming: no return while they do.
    for (int i = 0; i < 40; ++i) {
        note_request_activity();
        std::this_thread::sleep_for(5ms);
    }
    const std::size_t while_busy = idle.returns();
    EXPECT_LE(while_busy, 1u);

    // Quiet after them: one return, and no second one without new requests.
    ASSERT_TRUE(returns_reach(idle, while_busy + 1));
    const std::size_t after = idle.returns();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(idle.returns(), after);

    note_request_activity();
    EXPECT_TRUE(returns_reach(idle, after + 1));
    EXPECT_EQ(releases.load(), idle.returns());
}

TEST(ResidentMemory, ReadsThisProcess) {
    const ResidentMemory memory = resident_memory();
    EXPECT_GT(memory.resident, 1u << 20);
    EXPECT_GE(memory.peak, memory.resident);
}

TEST(AllocatorThresholds, LargeBlocksKeepMappingsOfTheirOwnAfterALargerOneWasFreed) {
    // glibc's own rule would raise the threshold to the freed 24 MiB block, and the next
    // 20 MiB block would come from an arena and stay resident after it is freed; a 1 MiB
    // block stays in an arena (its mapping would cost every page that asks). In a
    // process of its own, so that no free block of an earlier test serves it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fix_allocator_thresholds();
            // Kept in volatile pointers, so that the compiler keeps each malloc and free.
            void* volatile large = std::malloc(24u << 20);
            std::free(large);
            const std::size_t mapped_before = mallinfo2().hblks;
            void* volatile block = std::malloc(20u << 20);
            const bool mapped = large != nullptr && mallinfo2().hblks == mapped_before + 1;
            std::free(block);
            // Below the threshold a block comes from an arena, as before.
            void* volatile small = std::malloc(1u << 20);
            const bool small_in_arena = mallinfo2().hblks == mapped_before;
            std::free(small);
            std::_Exit(mapped && small_in_arena && mallinfo2().hblks == mapped_before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
