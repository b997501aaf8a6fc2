/*
 * Tunes glibc's allocator and hands its free memory back once requests go quiet. Requests bump one
 * process-wide counter; a background thread wakes once per idle period, compares it with its
 * earlier readings and trims the heap when it has stood still.
 */
#include "app/core/platform/memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

namespace zelmo::core {
namespace {

std::atomic<std::uint64_t> request_count{0};

std::size_t status_kilobytes(const std::string& line, std::string_view name) {
    if (!line.starts_with(name)) return 0;
    // stoull skips the blanks and stops at the unit: "VmRSS:   2048 kB" gives 2048 * 1024 =
    // 2097152 bytes.
    return static_cast<std::size_t>(std::stoull(line.substr(name.size()))) * 1024;
}

}  // namespace

void bound_allocator_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void fix_allocator_thresholds() {
    ::mallopt(M_MMAP_THRESHOLD, ALLOCATOR_MMAP_THRESHOLD);
    ::mallopt(M_TRIM_THRESHOLD, ALLOCATOR_TRIM_THRESHOLD);
}

void note_request_activity() { request_count.fetch_add(1, std::memory_order_relaxed); }

ResidentMemory resident_memory() {
    ResidentMemory memory;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) memory.resident = status_kilobytes(line, "VmRSS:");
        if (line.starts_with("VmHWM:")) memory.peak = status_kilobytes(line, "VmHWM:");
    }
    return memory;
}

// thread_ is declared last, so run() starts only once the mutex and flags exist.
IdleMemoryReturn::IdleMemoryReturn(std::chrono::milliseconds idle, std::function<void()> release)
    : idle_(idle), release_(std::move(release)), thread_([this] { run(); }) {}

IdleMemoryReturn::~IdleMemoryReturn() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without mutex_, which run() must take again to leave its wait.
    thread_.join();
}

std::size_t IdleMemoryReturn::returns() const {
    std::lock_guard lock(mutex_);
    return returns_;
}

void IdleMemoryReturn::run() {
    std::uint64_t returned_at = request_count.load(std::memory_order_relaxed);
    std::uint64_t seen = returned_at;
    std::unique_lock lock(mutex_);
    // False means a period passed without a stop.
    while (!wake_.wait_for(lock, idle_, [this] { return stopping_; })) {
        const std::uint64_t now = request_count.load(std::memory_order_relaxed);
        // Quiet for a whole period after requests since the last return: give back.
        if (now == seen && now != returned_at) {
            // Unlocked so that returns() and the destructor's flag need not wait for a slow
            // release.
            lock.unlock();
            if (release_) release_();
            ::malloc_trim(0);
            lock.lock();
            ++returns_;
            returned_at = now;
        }
        seen = now;
    }
}

}  // namespace zelmo::core
