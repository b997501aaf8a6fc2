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
    return std::max(1u, std::thread::hardware_concurrency());
}

void HandlerShares::run(const void* route, Task task) {
    if (route == nullptr) return post_(std::move(task));
    {
        std::lock_guard lock(mutex_);
        Line& line = lines_[route];
        if (line.running >= share_) {
            line.waiting.push_back(std::move(task));
            return;
        }
        ++line.running;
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

void HandlerShares::finished(const void* route) {
    Task next;
    {
        std::lock_guard lock(mutex_);
        auto found = lines_.find(route);
        if (found == lines_.end()) return;
        Line& line = found->second;
        if (line.waiting.empty()) {
            if (--line.running == 0) lines_.erase(found);
            return;
        }
        next = std::move(line.waiting.front());
        line.waiting.pop_front();
    }
    start(route, std::move(next));
}

}  // namespace zelmo::core
