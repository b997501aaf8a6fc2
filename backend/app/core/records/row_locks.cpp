#include "app/core/records/row_locks.h"

#include <algorithm>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "app/core/records/row_lock_queries.h"

namespace zelmo::core {

std::string_view owned_for_update_where(Dialect dialect) {
    return dialect == Dialect::postgresql ? OWNED_FOR_UPDATE_POSTGRES : OWNED_FOR_UPDATE_SQLITE;
}

std::string_view owned_active_for_update_where(Dialect dialect) {
    return dialect == Dialect::postgresql ? OWNED_ACTIVE_FOR_UPDATE_POSTGRES : OWNED_ACTIVE_SQLITE;
}

void lock_rows_in_order(DbSession& session, RecordId owner, std::vector<RowRef> rows) {
    if (session.dialect() != Dialect::postgresql) return;
    std::sort(rows.begin(), rows.end(), [](const RowRef& a, const RowRef& b) {
        return std::tie(a.table, a.id) < std::tie(b.table, b.id);
    });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const RowRef& a, const RowRef& b) {
                               return a.table == b.table && a.id == b.id;
                           }),
               rows.end());
    for (const RowRef& row : rows) {
        session.query(fmt::format(fmt::runtime(LOCK_OWNED_ROW),
                                  fmt::arg("table", session.engine().table(row.table))),
                      {{"id", row.id}, {"owner_id", owner}});
    }
}

void lock_owner_for_restore(DbSession& session, RecordId owner) {
    if (session.dialect() != Dialect::postgresql) return;
    session.query_one(LOCK_OWNER_FOR_RESTORE,
                      {{"owner_key", static_cast<std::int64_t>(owner & 0x7FFFFFFF)},
                       {"purpose", RESTORE_LOCK_KEY}});
}

bool is_lock_conflict(const DbError& error) {
    return error.sqlstate() == "40P01" || error.sqlstate() == "40001";
}

}  // namespace zelmo::core
