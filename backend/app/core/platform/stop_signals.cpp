/*
 * Blocks the stop signals in the constructing thread, then waits for them on a thread of its own,
 * which calls the one registered action. on_stop stores that action and the Subscription's
 * destructor clears it, both under the mutex. A Subscription refers back to this object, which
 * must therefore outlive it.
 */
#include "app/core/platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace zelmo::core {

namespace {
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = stop_set();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
    }
    waiter_ = std::thread([this] { wait_for_signals(); });
}

StopSignals::~StopSignals() {
    quit_ = true;
    if (waiter_.joinable()) waiter_.join();
}

void StopSignals::wait_for_signals() {
    const sigset_t set = stop_set();
    // A short time-out lets the destructor end this thread without sending it a signal.
    const timespec tick{0, 100'000'000};
    while (!quit_) {
        if (sigtimedwait(&set, nullptr, &tick) > 0) {
            requested_ = true;
            fire();
        }
    }
}

// The action runs with mutex_ held, so no call is under way once ~Subscription has returned. An
// action that itself called on_stop or ended its subscription would block on this mutex.
void StopSignals::fire() {
    std::lock_guard lock(mutex_);
    if (action_) action_();
}

StopSignals::Subscription StopSignals::on_stop(std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        action_ = std::move(action);
    }
    // Checked after the action is stored: a signal arriving in between is seen here, by the
    // waiting thread, or by both.
    if (requested_) fire();
    return Subscription(*this);
}

StopSignals::Subscription::~Subscription() {
    std::lock_guard lock(owner_.mutex_);
    owner_.action_ = nullptr;
}

}  // namespace zelmo::core
