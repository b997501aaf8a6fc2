#pragma once

#include <httplib.h>

#include <functional>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "support/backend_server.h"

namespace zelmo::testing {

// One answer of a parallel run: status 0 when none came.
struct ParallelAnswer {
    int status = 0;
    std::string location;
    std::string body;
};

// Sends count requests at once, each from a thread of its own; all threads are started
// first and released together, so the requests overlap in the server. send(i) makes the
// i-th request. The answers come back in the order of i.
inline std::vector<ParallelAnswer> send_all_at_once(
    int count, const std::function<httplib::Result(int)>& send) {
    std::latch start(count);
    std::vector<std::future<ParallelAnswer>> running;
    running.reserve(count);
    for (int i = 0; i < count; ++i) {
        running.push_back(std::async(std::launch::async, [&start, &send, i] {
            start.arrive_and_wait();
            auto res = send(i);
            if (!res) return ParallelAnswer{};
            return ParallelAnswer{res->status, res->get_header_value("Location"), res->body};
        }));
    }
    std::vector<ParallelAnswer> answers;
    for (auto& answer : running) answers.push_back(answer.get());
    return answers;
}

// Opens the server's pooled database connections before a parallel run, so the requests
// meet in the database instead of one after the other while each new connection is made.
inline void warm_connections(const std::function<void()>& read_page, int count = 20) {
    std::vector<std::future<void>> running;
    for (int i = 0; i < count; ++i) running.push_back(std::async(std::launch::async, read_page));
    for (auto& done : running) done.get();
}

}  // namespace zelmo::testing
