#pragma once

// SIGTERM and SIGINT ask the backend to stop. They are blocked in every thread
// and taken by one waiting thread, so the stop runs as ordinary code rather than
// inside a signal handler.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace zelmo::core {

class StopSignals {
  public:
    // Must be made before any other thread starts, so every thread inherits the mask.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool requested() const { return requested_; }

    // While the subscription lives, the action runs on the waiting thread at each
    // stop signal (and at once when one came already); it must bear repeated calls.
    class Subscription {
      public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

      private:
        friend class StopSignals;
        explicit Subscription(StopSignals& owner) : owner_(owner) {}
        StopSignals& owner_;
    };
    [[nodiscard]] Subscription on_stop(std::function<void()> action);

  private:
    void wait_for_signals();
    void fire();

    std::atomic<bool> requested_{false};
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::function<void()> action_;
    std::thread waiter_;
};

}  // namespace zelmo::core
