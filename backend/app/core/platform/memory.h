#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace zelmo::core {

// glibc gives every thread that meets a busy arena a new one (up to eight per core) and
// keeps what they once held: after a burst of requests the process stays at its peak.
// With 4, the pages that allocate much (the parameter list, the calculate page) kept a
// quarter of the handler threads waiting on an arena lock at 64 connections; more than 8
// gained nothing and only costs memory. Call first in main, before any thread starts.
inline constexpr int MAX_ALLOCATOR_ARENAS = 8;
void bound_allocator_arenas(int arenas = MAX_ALLOCATOR_ARENAS);

// Every request says it came; the idle return below looks at that.
void note_request_activity();

// Resident and peak resident memory of this process in bytes (/proc/self/status), zero
// where unknown.
struct ResidentMemory {
    std::size_t resident = 0;
    std::size_t peak = 0;
};
ResidentMemory resident_memory();

// Gives the allocator's free memory back to the system once no request has come for
// `idle` after some did; `release` runs first and frees what caches may let go of (the
// database connections' page caches), so that the trim finds it free. One background
// thread; stops with the object.
class IdleMemoryReturn {
  public:
    explicit IdleMemoryReturn(std::chrono::milliseconds idle = std::chrono::seconds(2),
                              std::function<void()> release = {});
    ~IdleMemoryReturn();
    IdleMemoryReturn(const IdleMemoryReturn&) = delete;
    IdleMemoryReturn& operator=(const IdleMemoryReturn&) = delete;

    // How often memory was given back (for the tests).
    std::size_t returns() const;

  private:
    void run();

    const std::chrono::milliseconds idle_;
    const std::function<void()> release_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::size_t returns_ = 0;
    std::thread thread_;
};

}  // namespace zelmo::core
