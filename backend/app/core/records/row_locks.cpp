/*
 * Chooses the WHERE clauses and takes the owner's locks that let parallel changes wait for each
 * other. The dialect decides everything: on SQLite the lock functions return before any query, on
 * PostgreSQL they send advisory or row lock statements. Both advisory locks share one owner key
 * and differ only in their second key, so a restore lock and a catalogue lock do not block each
 * other. The last two functions sort a DbError into kinds the caller can answer.
 */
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

namespace {

// The mask keeps the low 31 bits, so the key is never negative and fits a signed 32-bit integer.
// Owners 1 and 2147483649 both give 1, which only makes them wait for each other.
NamedValues owner_lock_values(RecordId owner, std::int64_t purpose) {
    return {{"owner_key", static_cast<std::int64_t>(owner & 0x7FFFFFFF)}, {"purpose", purpose}};
}

bool is_catalogue_table(std::string_view table) {
    return table == record_table<CalculationCategory>().name ||
           table == record_table<CalculationSubcategory>().name ||
           table == record_table<CalculationParameter>().name ||
           table == record_table<CalculationProduct>().name ||
           table == record_table<CalculationProductParameter>().name;
}

}  // namespace

void lock_owner_catalogue(DbSession& session, RecordId owner) {
    if (session.dialect() != Dialect::postgresql) return;
    session.query_one(LOCK_OWNER_ADVISORY, owner_lock_values(owner, CATALOGUE_LOCK_KEY));
}

bool try_lock_owner_catalogue(DbSession& session, RecordId owner) {
    if (session.dialect() != Dialect::postgresql) return true;
    // A missing row or a null flag counts as not locked.
    const auto row =
        session.query_one(TRY_LOCK_OWNER_ADVISORY, owner_lock_values(owner, CATALOGUE_LOCK_KEY));
    return row && row->flag(0).value_or(false);
}

void lock_rows_in_order(DbSession& session, RecordId owner, std::vector<RowRef> rows) {
    if (session.dialect() != Dialect::postgresql) return;
    // One catalogue row among the refs is enough, and the catalogue lock must come before the
    // first row lock.
    if (std::any_of(rows.begin(), rows.end(),
                    [](const RowRef& row) { return is_catalogue_table(row.table); }))
        lock_owner_catalogue(session, owner);
    std::sort(rows.begin(), rows.end(), [](const RowRef& a, const RowRef& b) {
        return std::tie(a.table, a.id) < std::tie(b.table, b.id);
    });
    // unique drops only neighbours, so it relies on the sort above.
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const RowRef& a, const RowRef& b) {
                               return a.table == b.table && a.id == b.id;
                           }),
               rows.end());
    for (const RowRef& row : rows) {
        // A table name cannot be a bound parameter, so it is formatted in, while id and owner are
        // bound.
        session.query(fmt::format(fmt::runtime(LOCK_OWNED_ROW),
                                  fmt::arg("table", session.engine().table(row.table))),
                      {{"id", row.id}, {"owner_id", owner}});
    }
}

void lock_owner_for_restore(DbSession& session, RecordId owner) {
    if (session.dialect() != Dialect::postgresql) return;
    session.query_one(LOCK_OWNER_ADVISORY, owner_lock_values(owner, RESTORE_LOCK_KEY));
}

bool is_lock_conflict(const DbError& error) {
    return error.sqlstate() == "40P01" || error.sqlstate() == "40001";
}

bool is_missing_reference(const DbError& error) {
    // The SQLite case is recognised by the message text alone, so it depends on that exact
    // wording.
    return error.sqlstate() == "23503" ||
           std::string_view(error.what()).find("FOREIGN KEY constraint failed") !=
               std::string_view::npos;
}

}  // namespace zelmo::core
