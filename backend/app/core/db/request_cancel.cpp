/*
 * Carries a stop from the thread that ends a request to the thread that runs its statements. The
 * stop is an atomic reason that check() turns into a RequestCancelled exception, and a
 * thread-local pointer lets statement code find it without being handed the object. One mutex
 * orders stops against the COMMIT, the other guards the connection that interrupt() reaches.
 */
#include "app/core/db/request_cancel.h"

#include <libpq-fe.h>

namespace zelmo::core {

namespace {

thread_local RequestCancel* thread_request_cancel = nullptr;

const char* cancel_text(CancelReason reason) {
    return reason == CancelReason::time_limit ? "Die Anfrage hat ihre Zeit überschritten."
                                              : "Die Verbindung zum Browser ist beendet.";
}

}  // namespace

void RequestCancel::cancel(CancelReason reason) {
    if (stop(reason)) interrupt();
}

bool RequestCancel::stop(CancelReason reason) {
    if (reason == CancelReason::none) return false;
    std::lock_guard lock(commit_mutex_);
    if (committed_.load()) return false;
    // The exchange succeeds only while no reason is set, so a second stop returns false and
    // cancel() then sends no further interrupt.
    CancelReason none = CancelReason::none;
    return reason_.compare_exchange_strong(none, reason, std::memory_order_acq_rel);
}

bool RequestCancel::begin_commit() {
    std::lock_guard lock(commit_mutex_);
    if (reason_.load() != CancelReason::none) return true;
    commit_begun_.store(true);
    return false;
}

void RequestCancel::end_commit(bool went_through) {
    std::lock_guard lock(commit_mutex_);
    if (went_through) {
        committed_.store(true);
        // A stop that arrived during the COMMIT is wiped here, so cancelled() turns false again;
        // after a failed COMMIT the reason stays and check() throws.
        reason_.store(CancelReason::none);
    } else {
        commit_begun_.store(false);
    }
}

void RequestCancel::interrupt() {
    // Held until PQcancel returns, so watch_postgres() waits and the connection cannot be swapped
    // in between.
    std::lock_guard lock(mutex_);
    if (running_ == nullptr) return;
    if (PGcancel* handle = PQgetCancel(running_)) {
        char error[256];
        PQcancel(handle, error, sizeof error);  // a failed cancel leaves the statement to end
        PQfreeCancel(handle);
    }
}

void RequestCancel::check() const {
    if (committed_.load(std::memory_order_acquire)) return;
    if (const CancelReason stopped = reason(); stopped != CancelReason::none)
        throw RequestCancelled(stopped);
}

void RequestCancel::watch_postgres(pg_conn* connection) {
    std::lock_guard lock(mutex_);
    running_ = connection;
}

RequestCancelled::RequestCancelled(CancelReason reason)
    : std::runtime_error(cancel_text(reason)), reason_(reason) {}

// Scopes nest and must end in reverse order on the same thread; cancel_ keeps the object alive
// while the raw thread pointer refers to it.
ScopedRequestCancel::ScopedRequestCancel(std::shared_ptr<RequestCancel> cancel)
    : cancel_(std::move(cancel)), previous_(thread_request_cancel) {
    thread_request_cancel = cancel_.get();
}

ScopedRequestCancel::~ScopedRequestCancel() { thread_request_cancel = previous_; }

RequestCancel* current_request_cancel() { return thread_request_cancel; }

void check_request_cancel() {
    if (const RequestCancel* cancel = thread_request_cancel) cancel->check();
}

}  // namespace zelmo::core
