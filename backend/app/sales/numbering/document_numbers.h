#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/records/row_locks.h"

// Document numbers: PREFIX-YEAR-NNNN per owner, document table and calendar year.
namespace zelmo::sales {

// Advisory-lock type key of a document table (0 for any other table).
int number_lock_type_key(std::string_view table_name);

// The highest sequence among the numbers plus one, written after the search
// prefix with at least four digits. Numbers whose rest after the prefix is not
// all digits do not count; a gap is never filled.
std::string next_number_from(const std::vector<std::string>& numbers,
                             std::string_view search_prefix);

// The next number of R (Quote, WorkOrder, DeliveryNote, Invoice) for the user,
// in the local calendar year. Drawn inside the caller's transaction, which must
// add the record and commit: until then other creations of the same owner and
// table wait (PostgreSQL: an advisory transaction lock; SQLite: the write lock
// that a writing session takes with its first statement; a reading session is
// refused with std::logic_error). Stores nothing.
template <class R>
std::string next_number(core::DbSession& session, const core::User& user, std::string_view prefix);

// Runs the whole creation (draw the number, save, commit) and, when it still
// meets the unique index on (owner, number) or the database aborted it as a lock
// conflict, rolls back and runs it once more with a fresh number, so neither
// becomes a server error.
template <class F>
auto with_number_retry(core::DbSession& session, F&& create) -> decltype(create()) {
    try {
        return create();
    } catch (const core::DbError& error) {
        if (error.kind() != core::DbError::Kind::unique_violation && !core::is_lock_conflict(error))
            throw;
        session.rollback();
    }
    return create();
}

}  // namespace zelmo::sales
