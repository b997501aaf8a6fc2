/*
 * Admits either many shared holders or one exclusive holder, and empties the caches registered
 * with it. The gate's state sits behind one mutex and one condition variable: entering waits until
 * the state allows it and returns a hold, whose release takes the entry back and wakes the
 * waiters. The cache list has its own mutex and does not touch the gate.
 */
#include "app/core/db/database_gate.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelmo::core {

struct DatabaseGate::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t shared = 0;
    // Lets enter_exclusive recognise a caller that would wait for itself. A thread without holds
    // has no entry, so looking for the key is enough.
    std::map<std::thread::id, std::size_t> shared_by_thread;
    bool exclusive = false;
    std::thread::id exclusive_owner{};
    std::size_t waiting_shared = 0, waiting_exclusive = 0;
};

DatabaseGate::DatabaseGate() : state_(std::make_unique<State>()) {}
DatabaseGate::~DatabaseGate() = default;

DatabaseGate::SharedHold DatabaseGate::enter_shared() {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(state_->mutex);
    if (state_->exclusive && state_->exclusive_owner == me) {
        throw std::logic_error(
            "database session opened by the thread that holds the database exclusively");
    }
    ++state_->waiting_shared;
    state_->changed.wait(lock, [&] { return !state_->exclusive; });
    --state_->waiting_shared;
    ++state_->shared;
    ++state_->shared_by_thread[me];
    return SharedHold(this, me);
}

DatabaseGate::ExclusiveHold DatabaseGate::enter_exclusive() {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(state_->mutex);
    if (state_->shared_by_thread.contains(me)) {
        throw std::logic_error(
            "exclusive database access asked for by a thread that holds a database session");
    }
    ++state_->waiting_exclusive;
    state_->changed.wait(lock, [&] { return !state_->exclusive && state_->shared == 0; });
    --state_->waiting_exclusive;
    state_->exclusive = true;
    state_->exclusive_owner = me;
    return ExclusiveHold(this);
}

std::size_t DatabaseGate::shared_holds() const {
    std::lock_guard lock(state_->mutex);
    return state_->shared;
}

DatabaseGate::Waiting DatabaseGate::waiting() const {
    std::lock_guard lock(state_->mutex);
    return {state_->waiting_shared, state_->waiting_exclusive};
}

void DatabaseGate::leave_shared(std::thread::id owner) noexcept {
    {
        std::lock_guard lock(state_->mutex);
        --state_->shared;
        // The owner is the thread that entered, not the one releasing: a hold may be moved to
        // another thread and dropped there.
        auto it = state_->shared_by_thread.find(owner);
        if (it != state_->shared_by_thread.end() && --it->second == 0)
            state_->shared_by_thread.erase(it);
    }
    // Both kinds of waiter share this condition variable, so all are woken; notify_one could pick
    // one whose condition is still false.
    state_->changed.notify_all();
}

void DatabaseGate::leave_exclusive() noexcept {
    {
        std::lock_guard lock(state_->mutex);
        state_->exclusive = false;
        state_->exclusive_owner = {};
    }
    state_->changed.notify_all();
}

DatabaseGate::SharedHold& DatabaseGate::SharedHold::operator=(SharedHold&& other) noexcept {
    if (this != &other) {
        // The hold kept so far is given back first, or its entry would stay counted. The source is
        // then emptied, so its destructor releases nothing.
        release();
        gate_ = other.gate_;
        owner_ = other.owner_;
        other.gate_ = nullptr;
    }
    return *this;
}

void DatabaseGate::SharedHold::release() noexcept {
    if (gate_ == nullptr) return;
    gate_->leave_shared(owner_);
    gate_ = nullptr;
}

void DatabaseGate::ExclusiveHold::release() noexcept {
    if (gate_ == nullptr) return;
    gate_->leave_exclusive();
    gate_ = nullptr;
}

DatabaseGate& database_gate() {
    static DatabaseGate gate;
    return gate;
}

namespace {

struct CacheRegistry {
    std::mutex mutex;
    std::vector<std::function<void()>> clears;
};

CacheRegistry& cache_registry() {
    // Built on first use, so a registration from another file's static initialiser finds it ready.
    static CacheRegistry registry;
    return registry;
}

}  // namespace

void register_cache_clear(std::function<void()> clear) {
    auto& registry = cache_registry();
    std::lock_guard lock(registry.mutex);
    registry.clears.push_back(std::move(clear));
}

void clear_registered_caches() {
    auto& registry = cache_registry();
    std::vector<std::function<void()>> clears;
    {
        std::lock_guard lock(registry.mutex);
        // A copy, so a registration made while the clears run does not change the vector being
        // walked.
        clears = registry.clears;
    }
    // Outside the lock: a clear function takes its own cache's lock.
    for (const auto& clear : clears) clear();
}

}  // namespace zelmo::core
