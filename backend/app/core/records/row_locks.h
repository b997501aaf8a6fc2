#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/record_store.h"

// Reading a record in order to change it. PostgreSQL runs READ COMMITTED: a handler that
// reads a row, changes it in memory and writes it back would overwrite whatever a parallel
// request stored in between. Every such handler reads through load_owned_for_update, which
// keeps the row locked until the transaction ends, so the next writer waits and then reads
// what this one stored. SQLite needs no row lock: a writing request's transaction begins
// with BEGIN IMMEDIATE and so already holds the whole database.
namespace zelmo::core {

// The WHERE clause of load_owned_for_update for the dialect.
std::string_view owned_for_update_where(Dialect dialect);

// The owner's record with this id, locked for the rest of the transaction; no value for a
// missing record or another owner's (which is then not locked either). Read-only pages keep
// the plain load.
template <class R>
std::optional<R> load_owned_for_update(DbSession& session, RecordId owner, RecordId id) {
    auto found = find_records<R>(session, owned_for_update_where(session.dialect()),
                                 {{"id", id}, {"owner_id", owner}});
    session.note_read_for_update();
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// The WHERE clause of load_active_owned_for_update for the dialect.
std::string_view owned_active_for_update_where(Dialect dialect);

// All of the owner's active records of the table, by id, each locked for the rest of the
// transaction: a change of them all (delete all) reads what a parallel change of one of
// them stored, and that change waits and then reads what this one stored. Rows in id order,
// the order lock_rows_in_order takes; R has an `is_active` column.
template <class R>
std::vector<R> load_active_owned_for_update(DbSession& session, RecordId owner) {
    auto found = find_records<R>(session, owned_active_for_update_where(session.dialect()),
                                 {{"owner_id", owner}, {"active", true}});
    session.note_read_for_update();
    return found;
}

// One row to lock: its table (a record's declared name) and id.
struct RowRef {
    std::string_view table;
    RecordId id = 0;
};

template <class R>
RowRef row_ref(RecordId id) {
    return {record_table<R>().name, id};
}

// Locks the rows of one owner in one order (table name, then id), whatever order they are
// named in, so two requests that both change the same two records can never wait for each
// other in a circle. Rows that do not exist or belong to another owner are skipped. Call it
// before loading the records with load_owned_for_update. Nothing on SQLite.
void lock_rows_in_order(DbSession& session, RecordId owner, std::vector<RowRef> rows);

// The second key of the owner's advisory lock around a history restore (the document
// numbering uses 1 to 4 with the same owner key).
inline constexpr std::int64_t RESTORE_LOCK_KEY = 100;

// A history restore deletes and writes rows of many tables of one owner: two at once
// would lock them in different orders. On PostgreSQL the restore first takes the
// owner's advisory transaction lock, so the owner's restores run one after the other
// (the next one then reads what the first stored). Nothing on SQLite, whose writing
// transaction already holds the database.
void lock_owner_for_restore(DbSession& session, RecordId owner);

// A deadlock or serialisation failure (PostgreSQL's SQLSTATE 40P01 and 40001): the
// transaction was aborted and may be run again from the start.
bool is_lock_conflict(const DbError& error);

// Runs the whole change (load, change, commit) and, when the database aborted it as a lock
// conflict, rolls back and runs it once more from the stored state.
template <class F>
auto with_lock_retry(DbSession& session, F&& change) -> decltype(change()) {
    try {
        return change();
    } catch (const DbError& error) {
        if (!is_lock_conflict(error)) throw;
        session.rollback();
    }
    return change();
}

}  // namespace zelmo::core
