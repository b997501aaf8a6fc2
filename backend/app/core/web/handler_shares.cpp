/*
 * Limits how many tasks of one route run at once, so that a busy route leaves threads for the
 * others. run() starts a task or queues it in its route's line, and finished() frees the place and
 * starts what has become possible. Counts and lines are shared under mutex_, while tasks are
 * posted only after it is released.
 */
#include "app/core/web/handler_shares.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace zelmo::core {

std::size_t usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
#endif
    // hardware_concurrency may return 0 when the number is unknown; at least one core is reported.
    return std::max(1u, std::thread::hardware_concurrency());
}

// The reserve stays below the thread count, so 4 threads with a reserve of 9 keep 3.
HandlerShares::HandlerShares(std::size_t threads, std::size_t share, std::size_t reserve, Post post)
    : threads_(std::max<std::size_t>(threads, 1)),
      share_(std::max<std::size_t>(share, 1)),
      reserve_(std::min(reserve, threads_ - 1)),
      post_(std::move(post)) {}

// A route with nothing running may use any free thread; further tasks must leave the reserve free.
// With 8 threads, a share of 4 and a reserve of 2, a route's second task starts only while fewer
// than 6 run.
bool HandlerShares::may_start(const Line& line) const {
    if (line.running >= share_ || running_ >= threads_) return false;
    return line.running == 0 || running_ + reserve_ < threads_;
}

void HandlerShares::run(const void* route, Task task) {
    {
        std::lock_guard lock(mutex_);
        if (route != nullptr) {
            Line& line = lines_[route];
            // A task also waits behind earlier ones of its route, or it would overtake them.
            if (!line.waiting.empty() || !may_start(line)) {
                line.waiting.push_back({arrivals_++, std::move(task)});
                return;
            }
            ++line.running;
        }
        // A task without a route is never queued, but it counts here and so delays the others.
        ++running_;
    }
    start(route, std::move(task));
}

void HandlerShares::start(const void* route, Task task) {
    post_([this, route, task = std::move(task)] {
        // The line moves on whatever the task does: the transport's tasks catch everything.
        struct Done {
            HandlerShares& shares;
            const void* route;
            ~Done() { shares.finished(route); }
        } const done{*this, route};
        task();
    });
}

// Called with mutex_ held. Each round takes the oldest task among the lines that may start and
// counts it at once, so the next round sees the new load.
void HandlerShares::take_startable(std::vector<std::pair<const void*, Task>>& starting) {
    for (;;) {
        Line* next = nullptr;
        const void* next_route = nullptr;
        for (auto& [route, line] : lines_) {
            if (line.waiting.empty() || !may_start(line)) continue;
            if (next == nullptr || line.waiting.front().arrival < next->waiting.front().arrival) {
                next = &line;
                next_route = route;
            }
        }
        if (next == nullptr) return;
        starting.emplace_back(next_route, std::move(next->waiting.front().task));
        next->waiting.pop_front();
        ++next->running;
        ++running_;
    }
}

void HandlerShares::finished(const void* route) {
    std::vector<std::pair<const void*, Task>> starting;
    {
        std::lock_guard lock(mutex_);
        --running_;
        // take_startable adds and removes no line, so the iterator stays valid.
        const auto found = route != nullptr ? lines_.find(route) : lines_.end();
        if (found != lines_.end()) --found->second.running;
        take_startable(starting);
        // Idle lines are dropped, so the map holds only routes with work.
        if (found != lines_.end() && found->second.running == 0 && found->second.waiting.empty())
            lines_.erase(found);
    }
    // Outside the lock, since a post_ that ran the task at once would come back to finished() and
    // lock mutex_ again.
    for (auto& [next_route, task] : starting) start(next_route, std::move(task));
}

}  // namespace zelmo::core
