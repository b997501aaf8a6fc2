#pragma once

// The handler threads: how many there are, and how many requests of one route they run at
// once. A burst of one slow kind (searches, exports) waits in the route's own line, holding
// no handler thread, so the other pages (the dashboard, the lists) always find threads free
// beside it.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace zelmo::core {

// The cores this process may run on (taskset, a container's cpuset), not the machine's:
// a process pinned to two of eight cores runs two threads at a time. The pools are sized by it.
std::size_t usable_cores();

// The lines of the routes in front of the handler pool.
class HandlerShares {
  public:
    using Task = std::function<void()>;
    using Post = std::function<void(Task)>;

    // `share`: the most requests of one route running at once; `post` hands a task to the
    // handler pool.
    HandlerShares(std::size_t share, Post post) : share_(share), post_(std::move(post)) {}

    // Runs the task of `route` on the pool now, or once one of the route's running tasks
    // has ended, in arrival order. A null route (no route matched) is never held back.
    void run(const void* route, Task task);

    std::size_t share() const { return share_; }

  private:
    void start(const void* route, Task task);
    void finished(const void* route);

    struct Line {
        std::size_t running = 0;
        std::deque<Task> waiting;
    };
    std::size_t share_;
    Post post_;
    std::mutex mutex_;
    std::map<const void*, Line> lines_;
};

}  // namespace zelmo::core
