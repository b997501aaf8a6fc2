#pragma once

// Several web processes may serve one PostgreSQL database. Each process-wide cache registers
// with `register_cache_clear`, so a backup restore empties it, and takes its lock for map
// operations only. A cache is checked against what the request reads anyway (a key, a change
// mark read in the same statement), never by waiting for another process: a notice costs
// every listening process a wake-up and every notifying commit a database-wide lock. Only the
// drops one process asks of all (the PDF refresh) go as notices (change_notices.h). A restore
// holds the gate exclusively.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace zelmo::core {

// The process-wide gate in front of the database. Every database session holds it
// shared for its lifetime; a backup restore holds it exclusively, so the restore
// waits for every open session to end and no session begins until the restore is
// done. Shared holders never wait for a waiting restore (only for a running one),
// so a thread that opens a second session while holding one cannot deadlock.
class DatabaseGate {
  public:
    class SharedHold {
      public:
        SharedHold() = default;
        SharedHold(SharedHold&& other) noexcept : gate_(other.gate_), owner_(other.owner_) {
            other.gate_ = nullptr;
        }
        SharedHold& operator=(SharedHold&& other) noexcept;
        SharedHold(const SharedHold&) = delete;
        SharedHold& operator=(const SharedHold&) = delete;
        ~SharedHold() { release(); }

        bool holds() const { return gate_ != nullptr; }
        void release() noexcept;

      private:
        friend class DatabaseGate;
        SharedHold(DatabaseGate* gate, std::thread::id owner) : gate_(gate), owner_(owner) {}
        DatabaseGate* gate_ = nullptr;
        std::thread::id owner_{};  // the thread that took the hold
    };

    class ExclusiveHold {
      public:
        ExclusiveHold(ExclusiveHold&& other) noexcept : gate_(other.gate_) {
            other.gate_ = nullptr;
        }
        ExclusiveHold& operator=(ExclusiveHold&&) = delete;
        ExclusiveHold(const ExclusiveHold&) = delete;
        ExclusiveHold& operator=(const ExclusiveHold&) = delete;
        ~ExclusiveHold() { release(); }

        void release() noexcept;

      private:
        friend class DatabaseGate;
        explicit ExclusiveHold(DatabaseGate* gate) : gate_(gate) {}
        DatabaseGate* gate_ = nullptr;
    };

    DatabaseGate();
    ~DatabaseGate();
    DatabaseGate(const DatabaseGate&) = delete;
    DatabaseGate& operator=(const DatabaseGate&) = delete;

    // Waits while another thread holds the gate exclusively. Throws std::logic_error
    // on the thread that holds it exclusively (that would wait for itself).
    SharedHold enter_shared();
    // Waits until no shared hold is left. Throws std::logic_error when the calling
    // thread holds the gate shared itself (that would wait for itself).
    ExclusiveHold enter_exclusive();

    std::size_t shared_holds() const;
    // The threads that wait inside enter_shared and enter_exclusive.
    struct Waiting {
        std::size_t shared = 0, exclusive = 0;
    };
    Waiting waiting() const;

  private:
    struct State;
    void leave_shared(std::thread::id owner) noexcept;
    void leave_exclusive() noexcept;
    std::unique_ptr<State> state_;
};

// The one gate of the process.
DatabaseGate& database_gate();

// Process-wide caches that hold data read from the database (parameter index, PDF
// cache, ...) register a function that empties them; a restore calls them all once
// the restored database is in place, and so does a new connection that reached another
// server than the one the caches were read from (server_identity.h).
void register_cache_clear(std::function<void()> clear);
void clear_registered_caches();

}  // namespace zelmo::core
