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

// glibc raises its threshold for giving a block a mapping of its own to the largest block
// freed so far (up to 32 MiB), and its trim threshold to twice that: after one large
// answer (an export of 20 MB) the next one's blocks land in the arenas, and the free top of
// a thread's arena stays resident, since malloc_trim gives back only the main arena's top.
// Fixed thresholds instead: a block from 4 MiB is mapped and unmapped on its own, and an
// arena keeps at most 8 MiB of free top. Call first in main, before any thread starts.
inline constexpr int ALLOCATOR_MMAP_THRESHOLD = 4 << 20;
inline constexpr int ALLOCATOR_TRIM_THRESHOLD = 8 << 20;
void fix_allocator_thresholds();

// Every request says it came and that it ended; the idle return below looks at that, so a
// request that outlasts the idle period is followed by a return of its own.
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
