#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/record_store.h"

// Reading a record in order to change it. PostgreSQL runs READ COMMITTED: a handler that
// reads a row, changes it in memory and writes it back would overwrite whatever a parallel
// request stored in between. Every such handler reads through load_owned_for_update, which
// keeps the row locked until the transaction ends, so the next writer waits and then reads
// what this one stored. SQLite needs no row lock: a writing request's transaction begins
// with BEGIN IMMEDIATE and so already holds the whole database.
//
// The owner's catalogue (categories, subcategories, parameters with their curve points,
// articles with their parameter links) is changed under one lock more, taken before any of
// its rows: the owner's catalogue lock (lock_owner_catalogue). load_owned_for_update and
// load_active_owned_for_update of a catalogue record take it themselves, and so does the
// history entry of a catalogue area (history_writers.h), so an edit that makes a record takes
// it before its first write too. A restore takes it before it locks the catalogue's rows
// (calculation/history/restore_steps.h). So no edit holds a catalogue row, a link's or a
// point's parent, or the owner's change number while it waits for a restore, and no restore
// meets a row made since it locked: the order is the catalogue lock, the rows (table, then
// id; a parameter before its points, an article before its links), the change number.
namespace zelmo::core {

// The records whose changes take the owner's catalogue lock first.
template <class R>
inline constexpr bool is_catalogue_record =
    std::is_same_v<R, CalculationCategory> || std::is_same_v<R, CalculationSubcategory> ||
    std::is_same_v<R, CalculationParameter> || std::is_same_v<R, CalculationProduct> ||
    std::is_same_v<R, CalculationProductParameter>;

// The second key of the owner's catalogue lock (the restore lock below uses 100, the
// document numbering 1 to 4, all with the same owner key).
inline constexpr std::int64_t CATALOGUE_LOCK_KEY = 101;

// Takes the owner's catalogue lock (PostgreSQL's advisory transaction lock), held until the
// transaction ends; taking it again in the same transaction waits for nothing. Nothing on
// SQLite.
void lock_owner_catalogue(DbSession& session, RecordId owner);
// The same without waiting: false when another transaction holds it (always true on SQLite).
bool try_lock_owner_catalogue(DbSession& session, RecordId owner);

// The WHERE clause of load_owned_for_update for the dialect.
std::string_view owned_for_update_where(Dialect dialect);

// The owner's record with this id, locked for the rest of the transaction; no value for a
// missing record or another owner's (which is then not locked either). Read-only pages keep
// the plain load. A catalogue record takes the owner's catalogue lock first.
template <class R>
std::optional<R> load_owned_for_update(DbSession& session, RecordId owner, RecordId id) {
    if constexpr (is_catalogue_record<R>) lock_owner_catalogue(session, owner);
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
    if constexpr (is_catalogue_record<R>) lock_owner_catalogue(session, owner);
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
// before loading the records with load_owned_for_update. Rows of the catalogue take the
// owner's catalogue lock first. Nothing on SQLite.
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

// A link written to a record that is gone (PostgreSQL's SQLSTATE 23503, SQLite's failed
// foreign key): a change meets a record a parallel one removed, answered as that record's
// absence, never as a server error.
bool is_missing_reference(const DbError& error);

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
