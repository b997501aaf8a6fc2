#pragma once

#include <functional>
#include <optional>
#include <stdexcept>

#include "app/core/db/engine.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

// Looks a record up and, when there is none, inserts a new one (made only then) and commits the
// session, for records guarded by a unique column (the local user's name, the owner of
// the PDF settings). When a parallel request wins the insert (a unique violation, or
// SQLite's busy answer to two writers), the session is rolled back and the winner's
// record read; a retry starts with the insert, so that SQLite waits for the winner's
// commit instead of refusing again. The caller's uncommitted changes are committed
// with the new record, and lost only in that rare rollback.
template <class R>
R get_or_create_committed(DbSession& session, const std::function<std::optional<R>()>& lookup,
                          const std::function<R()>& make) {
    if (auto found = lookup()) return *found;
    const R fresh = make();
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        try {
            R record = fresh;
            save_record(session, record);
            session.commit();
        } catch (...) {
            session.rollback();
            if (auto found = lookup()) return *found;
            session.rollback();  // no read lock may be held when the insert is tried again
            if (attempt == ATTEMPTS) throw;
            continue;
        }
        if (auto found = lookup()) return *found;
        throw std::runtime_error("Der neue Datensatz wurde nicht wiedergefunden.");
    }
}

}  // namespace zelmo::core
