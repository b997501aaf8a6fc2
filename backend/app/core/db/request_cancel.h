#pragma once

// A request's stop. The transport sets it when the client has gone or the route's time
// limit has passed; the statement runners look at it before every statement and interrupt
// the one running (SQLite's progress handler, between rows and within a long step;
// PostgreSQL's cancel request, sent from the thread that stops the request), so a request
// whose answer nobody waits for gives its database connection back at once. The thread
// that runs a handler names its request's stop for that run (`ScopedRequestCancel`);
// statements of other threads (start-up, helper threads) are never stopped.

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

struct pg_conn;

namespace zelmo::core {

enum class CancelReason { none, client_gone, time_limit };

class RequestCancel {
  public:
    // From any thread; the first reason stays. Interrupts the PostgreSQL statement running.
    void cancel(CancelReason reason);
    // cancel() in two steps: the stop itself (true for the first), which every later check
    // sees at once, and the cancel request for the PostgreSQL statement running, which takes
    // a round trip to the server.
    bool stop(CancelReason reason);
    void interrupt();
    CancelReason reason() const { return reason_.load(std::memory_order_acquire); }
    bool cancelled() const { return reason() != CancelReason::none; }
    // Throws RequestCancelled when the request has been stopped (never once its COMMIT has
    // gone through).
    void check() const;

    // The handler's COMMIT. begin_commit() says whether the request is stopped already (then
    // nothing may be committed); from then on a stop interrupts the COMMIT, and the transport
    // leaves the answer to the handler: a COMMIT that is stopped rolls back and is answered
    // 503, one that went through (end_commit(true)) is answered with what the handler did,
    // past its time limit too, and no stop applies to the request any more.
    bool begin_commit();
    void end_commit(bool went_through);
    bool commit_begun() const { return commit_begun_.load(std::memory_order_seq_cst); }

    // The PostgreSQL connection whose statement a cancel interrupts (null: none runs now).
    // Taken and given up under the same lock as cancel() sends its request, so a cancel
    // never reaches a statement of a later request on that connection.
    void watch_postgres(pg_conn* connection);

  private:
    std::atomic<CancelReason> reason_{CancelReason::none};
    std::atomic<bool> commit_begun_{false};
    std::atomic<bool> committed_{false};
    std::mutex mutex_;
    std::mutex commit_mutex_;  // orders a stop against the start and the end of the COMMIT
    pg_conn* running_ = nullptr;
};

// What a stopped request's statements throw: the transaction is then rolled back and the
// connection given back; the frame answers 503 when the time limit stopped it.
class RequestCancelled : public std::runtime_error {
  public:
    explicit RequestCancelled(CancelReason reason);
    CancelReason reason() const { return reason_; }

  private:
    CancelReason reason_;
};

// The calling thread's request stop for this scope (the previous one again after it).
class ScopedRequestCancel {
  public:
    explicit ScopedRequestCancel(std::shared_ptr<RequestCancel> cancel);
    ~ScopedRequestCancel();
    ScopedRequestCancel(const ScopedRequestCancel&) = delete;
    ScopedRequestCancel& operator=(const ScopedRequestCancel&) = delete;

  private:
    std::shared_ptr<RequestCancel> cancel_;
    RequestCancel* previous_;
};

// The stop of the request the calling thread runs; null outside a request.
RequestCancel* current_request_cancel();
// For long work between statements (a loop over many records in memory): throws
// RequestCancelled once the thread's request has been stopped.
void check_request_cancel();

}  // namespace zelmo::core
