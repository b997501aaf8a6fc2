// The lines in front of the handler threads: one route's requests run in arrival order and
// never beyond its share.
#include "app/core/web/handler_shares.h"

#include <gtest/gtest.h>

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
    HandlerShares shares(1, pool.post());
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

}  // namespace
}  // namespace zelmo::core::testing
