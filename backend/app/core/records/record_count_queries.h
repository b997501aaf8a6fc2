#pragma once

#include <span>
#include <string>
#include <string_view>

// The statements of the kept counts (record_counts.*): their tables, triggers and repair,
// and the reading of an owner's counts. Everything put in comes from the declarations
// (qualified tables, columns, trigger names), never from a request; the owner is bound by
// name. SQLite keeps a trigger's text as it stands, so a changed text is found and the
// trigger made again; PostgreSQL's functions are compared by their bodies.
namespace zelmo::core {

// The counts, one row per owner with a column of each count (`columns`, in order).
std::string create_counts_table_sql(std::string_view counts,
                                    std::span<const std::string_view> columns);
// PostgreSQL: a writing transaction's changes per owner until its commit. Its rows live only
// until then: unlogged, no WAL needed.
std::string create_count_changes_table_sql(std::string_view changes,
                                           std::span<const std::string_view> columns);

// The changes a counted table's triggers count: an insert and a delete, and for a table that
// counts only its active rows also a change of `is_active` or of the owner.
struct CountEvent {
    std::string_view name;        // of the trigger
    std::string_view sqlite;      // SQLite's event
    std::string_view postgres;    // PostgreSQL's event
    std::string_view transition;  // PostgreSQL: the transition tables of the statement
    bool removes = false;         // the old row is counted off
    bool adds = false;            // the new row is counted on
};
inline constexpr CountEvent COUNT_EVENTS[] = {
    {"insert", "INSERT", "INSERT", "NEW TABLE AS added", false, true},
    {"delete", "DELETE", "DELETE", "OLD TABLE AS removed", true, false},
    {"update", "UPDATE OF is_active, owner_id", "UPDATE", "OLD TABLE AS removed NEW TABLE AS added",
     true, true},
};
// The events of a table: all, or without the change when every row counts.
inline std::span<const CountEvent> count_events(bool active_only) {
    return std::span<const CountEvent>(COUNT_EVENTS).first(active_only ? 3 : 2);
}

// The condition that the row (`row` "NEW"/"OLD"/"r", or none) is active, after an AND.
std::string only_active_sql(std::string_view row);

// SQLite: adds `delta` to the count `column` of the row's owner, making the owner's row when
// missing; `active` is only_active_sql of the row or empty.
std::string sqlite_count_step_sql(std::string_view counts, std::string_view column,
                                  std::string_view row, std::string_view delta,
                                  std::string_view active);
// SQLite: one trigger per table and event; `changes` is one or two steps.
std::string create_sqlite_count_trigger_sql(std::string_view trigger, std::string_view event,
                                            std::string_view table, std::string_view changes);

// PostgreSQL: the body of one table's function for its statement triggers, which see the
// statement's rows as transition tables (`added`, `removed`): one row of changes per owner
// and statement, so an import of thousands of rows changes the counts a few times, not once
// per row. The body holds no colon: the statement passes the placeholder rewriting as it is.
std::string postgres_count_body(std::string_view changes, std::string_view column,
                                std::string_view active);
std::string create_postgres_count_trigger_sql(std::string_view trigger, std::string_view event,
                                              std::string_view table, std::string_view transition,
                                              std::string_view function);
// PostgreSQL, at commit: the transaction's changes of one owner go into the owner's counts.
std::string postgres_apply_count_changes_body(std::string_view changes, std::string_view counts,
                                              std::span<const std::string_view> columns);
std::string create_postgres_apply_count_changes_trigger_sql(std::string_view trigger,
                                                            std::string_view table,
                                                            std::string_view function);

// The real count of the owner `owner` (an SQL expression) in `table` as a scalar expression;
// `active` is only_active_sql("r") or empty.
std::string real_count_sql(std::string_view table, std::string_view owner, std::string_view active);
// The repair of the counts: `real` is a count's real_count_sql, `users` the owners' table.
std::string any_count_differs_sql(std::string_view counts, std::string_view users,
                                  std::string_view column, std::string_view real);
// PostgreSQL: how long the repair waits for the counts' lock, and the lock that holds back
// the commits that would add their changes meanwhile.
inline constexpr std::string_view COUNT_REPAIR_LOCK_TIMEOUT = "SET LOCAL lock_timeout = '5s'";
std::string lock_counts_sql(std::string_view counts);
std::string add_missing_count_rows_sql(std::string_view counts, std::string_view users);
std::string set_real_count_sql(std::string_view counts, std::string_view column,
                               std::string_view real);

// The kept count `column` of the owner `:<placeholder>` as a scalar expression; with
// `changes` (PostgreSQL) this transaction's own changes, not yet added, are counted too.
std::string kept_count_expression_sql(std::string_view counts, std::string_view changes,
                                      std::string_view column, std::string_view placeholder);
// One row of the counts (`columns`, in order) of the owner `:owner`, then `more_columns`;
// with `changes` (PostgreSQL) joined with this transaction's own changes.
std::string owner_counts_sql(std::string_view counts, std::string_view changes,
                             std::span<const std::string_view> columns,
                             std::string_view more_columns);
// SELECT of one scalar expression.
std::string select_value_sql(std::string_view expression);

}  // namespace zelmo::core
