// The lines in front of the handler threads: one route's requests run in arrival order and
// never beyond its share, and however many routes are held up, the last threads are kept
// for routes that have nothing running.
#include "app/core/web/handler_shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace zelmo::core::testing {
namespace {

// A pool that runs nothing by itself: the test ends the handed tasks one by one, and sees
// which tasks hold a thread.
class ManualPool {
  public:
    HandlerShares::Post post() {
        return [this](HandlerShares::Task task) { handed_.push_back(std::move(task)); };
    }
    // Ends the task handed at `index` (its request is answered).
    void end(std::size_t index) {
        auto task = std::move(handed_.at(index));
        handed_.erase(handed_.begin() + static_cast<std::ptrdiff_t>(index));
        task();
    }
    std::size_t holding() const { return handed_.size(); }

  private:
    std::deque<HandlerShares::Task> handed_;
};

// A task that, once it runs, notes its name.
HandlerShares::Task noting(std::vector<std::string>& ran, std::string name) {
    return [&ran, name = std::move(name)] { ran.push_back(name); };
}

TEST(HandlerShares, ARoutesWaitingRequestsRunInArrivalOrder) {
    ManualPool pool;
    HandlerShares shares(4, 1, 0, pool.post());
    std::vector<std::string> ran;
    const int route = 0;
    for (const char* name : {"A", "B", "C", "D"}) shares.run(&route, noting(ran, name));
    ASSERT_EQ(pool.holding(), 1u);  // the share of one: A runs, the rest wait
    while (pool.holding() > 0) {
        EXPECT_EQ(pool.holding(), 1u);
        pool.end(0);
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST(HandlerShares, HeldUpRoutesLeaveThreadsForTheOthers) {
    // Eight threads, each route half of them, two kept back: held-up routes take six
    // together, and beyond them one thread each of what is kept back.
    struct Case {
        int held_routes;
        std::size_t held_threads;
    };
    for (const Case c : {Case{1, 4}, Case{2, 6}, Case{3, 7}}) {
        SCOPED_TRACE(c.held_routes);
        ManualPool pool;
        HandlerShares shares(8, 4, 2, pool.post());
        std::vector<std::string> ran;
        const int routes[3] = {};
        for (int r = 0; r < c.held_routes; ++r) {
            for (int i = 0; i < 64; ++i) shares.run(&routes[r], [] {});
        }
        EXPECT_EQ(pool.holding(), c.held_threads);
        // The terms page, whose route has nothing running, runs at once.
        const int terms = 0;
        shares.run(&terms, noting(ran, "AGB"));
        EXPECT_EQ(pool.holding(), c.held_threads + 1);
        pool.end(pool.holding() - 1);
        EXPECT_EQ(ran, std::vector<std::string>{"AGB"});
        // Its next request too, once the first has run.
        shares.run(&terms, noting(ran, "AGB"));
        pool.end(pool.holding() - 1);
        EXPECT_EQ(ran.size(), 2u);
        // A request without a route is never held back.
        shares.run(nullptr, noting(ran, "404"));
        EXPECT_EQ(pool.holding(), c.held_threads + 1);
        pool.end(pool.holding() - 1);
        EXPECT_EQ(ran.back(), "404");
        // An ended held request makes room for the next one of the held routes, up to the
        // six threads they share.
        pool.end(0);
        EXPECT_EQ(pool.holding(), std::min<std::size_t>(c.held_threads, 6));
    }
}

TEST(HandlerShares, NoMoreTasksHoldThreadsThanThePoolHas) {
    ManualPool pool;
    HandlerShares shares(3, 3, 0, pool.post());
    const int routes[5] = {};
    for (const int& route : routes) shares.run(&route, [] {});
    EXPECT_EQ(pool.holding(), 3u);
    pool.end(0);
    EXPECT_EQ(pool.holding(), 3u);
    while (pool.holding() > 0) pool.end(0);
}

}  // namespace
}  // namespace zelmo::core::testing
