#pragma once

// Only the handler commits. What a reading page derives and keeps on first use (the owner's
// PDF settings, the ready-made formula parameters of calculation/catalogue/
// standard_parameters.*, the desktop's local user) is written in a write of its own and
// committed at once (`get_or_create_committed`, `commit_derived`, `save_committed`): on
// PostgreSQL on a second pooled connection, on SQLite after the page's read transaction has
// ended, with a new try on SQLite's busy answer. What a later visit may as well derive (the
// search columns of records stored without them) gives way instead: a database busy with
// another writer leaves it for later and the page is served without it
// (`commit_derived_unless_busy`), so "database is locked" never fails a reading page. The
// page's own transaction stays a reader; a writing request keeps its transaction. A GET
// stores nothing else.

#include <functional>
#include <optional>
#include <stdexcept>

#include "app/core/db/engine.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

// True when a helper's write must join the request's transaction (see HelperSession).
inline bool helper_joins_request(const DbSession& request) {
    return request.dialect() == Dialect::sqlite &&
           (request.has_written() || request.has_read_for_update());
}

// Where a helper that writes on first use does its writing, so that it never commits a
// handler's uncommitted work. What a reading page may write is only this: the local user,
// the owner's PDF settings, the ready-made formula parameters (with their category and
// subcategory) and the search columns of catalogue records stored without them
// (tests/sales/reading_routes_test.cpp fails on any other write of a GET). It writes:
// - PostgreSQL: a short session of its own on a second pooled connection (the thread
//   then holds the database gate shared twice, which the gate allows).
// - SQLite, while the request's session has written nothing: the request's session
//   itself. Its commit carries nothing of the handler's, and a second connection could
//   not commit anyway while the request's connection keeps its transaction open.
// - SQLite, after the request's session has written or read a record for update: SQLite
//   has one writer, the request's connection, so the record is written in the request's
//   session and left to the handler: its commit stores it, a rollback drops it and the
//   next request creates it again. The helper commits nothing then.
class HelperSession {
  public:
    explicit HelperSession(DbSession& request) : in_request_(helper_joins_request(request)) {
        if (request.dialect() == Dialect::sqlite)
            session_ = &request;
        else
            session_ = &own_.emplace(request.engine().session(Intent::write));
    }

    DbSession& session() { return *session_; }
    // True when the helper's work is left in the handler's transaction.
    bool in_request() const { return in_request_; }

    void commit() {
        if (!in_request_) session_->commit();
    }
    // Only for the helper's own work: never called when it shares the handler's.
    void rollback() {
        if (!in_request_) session_->rollback();
    }

  private:
    bool in_request_;
    std::optional<DbSession> own_;
    DbSession* session_ = nullptr;
};

// Looks a record up and, when there is none, inserts a new one (made only then) and
// commits it, for records guarded by a unique column (the local user's name, the owner of
// the PDF settings); see HelperSession for where. When a parallel request wins the insert
// (a unique violation, or SQLite's busy answer to two writers), the helper's session is
// rolled back and the winner's record read; a retry starts with the insert, so that
// SQLite waits for the winner's commit instead of refusing again. Any other failure is
// passed on at once.
template <class R>
R get_or_create_committed(DbSession& request,
                          const std::function<std::optional<R>(DbSession&)>& lookup,
                          const std::function<R()>& make) {
    // Found in the request's own session (the usual case), no second connection is taken.
    if (auto found = lookup(request)) return *found;
    HelperSession helper(request);
    DbSession& session = helper.session();
    if (!helper.in_request() && request.dialect() == Dialect::postgresql)
        if (auto found = lookup(session)) return *found;
    const R fresh = make();
    if (helper.in_request()) {
        R record = fresh;
        save_record(session, record);
        return record;
    }
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        R record = fresh;
        try {
            save_record(session, record);
            helper.commit();
            return record;
        } catch (const DbError& error) {
            helper.rollback();
            if (error.kind() != DbError::Kind::unique_violation &&
                error.kind() != DbError::Kind::busy)
                throw;
            if (auto found = lookup(session)) return *found;
            helper.rollback();  // no read lock may be held when the insert is tried again
            if (attempt == ATTEMPTS) throw;
        }
    }
}

// Runs `make` (which writes what a page derives, and says whether it wrote anything) in
// the helper's session and commits what it wrote, see HelperSession. A reading request on
// SQLite has its read transaction ended first, so that the write never has to turn a read
// begun earlier into a write (SQLite refuses that once another writer has committed); a
// writing one holds the write lock from its BEGIN IMMEDIATE and keeps its transaction.
// SQLite's busy answer is met with a rollback and a new try.
inline bool commit_derived(DbSession& request, const std::function<bool(DbSession&)>& make) {
    HelperSession helper(request);
    if (helper.in_request()) return make(helper.session());
    if (request.dialect() == Dialect::sqlite && request.intent() == Intent::read)
        request.rollback();
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        try {
            const bool wrote = make(helper.session());
            if (wrote) helper.commit();
            return wrote;
        } catch (const DbError& error) {
            helper.rollback();
            if (error.kind() != DbError::Kind::busy || attempt == ATTEMPTS) throw;
        }
    }
}

// What commit_derived_unless_busy did.
enum class DerivedWrite { written, unchanged, left_for_later };

// As commit_derived, for what a page need not have now: SQLite's busy answer (another writer
// holds the database) rolls the helper's work back at once and leaves it for later, and the
// page goes on without it. A writing request on SQLite, whose transaction the work joins,
// holds the database already and never meets that answer.
inline DerivedWrite commit_derived_unless_busy(DbSession& request,
                                               const std::function<bool(DbSession&)>& make) {
    HelperSession helper(request);
    if (helper.in_request())
        return make(helper.session()) ? DerivedWrite::written : DerivedWrite::unchanged;
    if (request.dialect() == Dialect::sqlite && request.intent() == Intent::read)
        request.rollback();
    try {
        if (!make(helper.session())) return DerivedWrite::unchanged;
        helper.commit();
        return DerivedWrite::written;
    } catch (const DbError& error) {
        helper.rollback();
        if (error.kind() != DbError::Kind::busy) throw;
        return DerivedWrite::left_for_later;
    }
}

// Saves a helper's change to a record (the PDF layout update) committed as above.
template <class R>
void save_committed(DbSession& request, R& record) {
    commit_derived(request, [&](DbSession& session) {
        save_record(session, record);
        return true;
    });
}

}  // namespace zelmo::core
