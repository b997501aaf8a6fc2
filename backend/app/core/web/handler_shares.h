#pragma once

// The handler threads: how many there are, and how many requests of one route they run at
// once. A burst of one slow kind (searches, exports) waits in the route's own line, holding
// no handler thread, so the other pages (the dashboard, the lists) always find threads free
// beside it. Several slow routes at once leave threads free too: the last few threads only
// take a route that has no request running, so a page that is asked for now and then
// (the terms, the dashboard) is answered while the busy routes wait in their lines.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace zelmo::core {

// The cores this process may run on (taskset, a container's cpuset), not the machine's:
// a process pinned to two of eight cores runs two threads at a time. The pools are sized by it.
std::size_t usable_cores();

// The lines of the routes in front of the handler pool.
class HandlerShares {
  public:
    using Task = std::function<void()>;
    using Post = std::function<void(Task)>;

    // `threads`: the pool's threads, of which no more are handed work than are there;
    // `share`: the most requests of one route running at once; `reserve`: the threads a
    // route may take only while none of its requests runs; `post` hands a task to the pool.
    HandlerShares(std::size_t threads, std::size_t share, std::size_t reserve, Post post);

    // Runs the task of `route` on the pool now, or once there is room for it; the requests
    // of one route run in arrival order, and of several routes that may go on, the one
    // that waited longest goes first. A null route (no route matched) is never held back.
    void run(const void* route, Task task);

    std::size_t threads() const { return threads_; }
    std::size_t share() const { return share_; }
    std::size_t reserve() const { return reserve_; }

  private:
    struct Waiting {
        std::uint64_t arrival;
        Task task;
    };
    struct Line {
        std::size_t running = 0;
        std::deque<Waiting> waiting;
    };
    bool may_start(const Line& line) const;
    // Takes the waiting tasks that may run now, oldest first; under the lock.
    void take_startable(std::vector<std::pair<const void*, Task>>& starting);
    void start(const void* route, Task task);
    void finished(const void* route);

    std::size_t threads_;
    std::size_t share_;
    std::size_t reserve_;
    Post post_;
    std::mutex mutex_;
    std::size_t running_ = 0;  // of all routes, the unmatched ones too
    std::uint64_t arrivals_ = 0;
    std::map<const void*, Line> lines_;
};

}  // namespace zelmo::core
