/*
 * Builds the SQL text of the kept counts and runs none of it. On SQLite a row trigger changes the
 * owner's count directly. On PostgreSQL a statement trigger first collects the changes per
 * transaction and owner, and a trigger deferred to the commit moves them into the counts, so the
 * statements that read a count add the transaction's own collected changes. Names and conditions
 * are put into the text unquoted, while the owner stays a bound placeholder. The repair statements
 * compare the kept counts with real ones and set those that differ.
 */
#include "app/core/records/record_count_queries.h"

#include <fmt/format.h>

namespace zelmo::core {
namespace {

// Nothing stands between {changes} and END, so a step must bring its own closing semicolon and
// blank, as SQLITE_COUNT_STEP does.
constexpr std::string_view SQLITE_COUNT_TRIGGER =
    "CREATE TRIGGER {trigger} AFTER {event} ON {table} FOR EACH ROW BEGIN {changes}END";
// A row without an owner, or one that fails {active}, selects nothing and so changes nothing. In
// the update the bare column is the stored count and excluded holds the delta: 5 with a delta of
// -1 becomes 4.
constexpr std::string_view SQLITE_COUNT_STEP =
    "INSERT INTO {counts} (owner_id, {column}) SELECT {row}.owner_id, {delta} WHERE "
    "{row}.owner_id IS NOT NULL{active} ON CONFLICT (owner_id) DO UPDATE SET {column} = "
    "{column} + excluded.{column}; ";

// Grouping by owner gives one row per owner, which ON CONFLICT needs, since it may not update the
// same row twice in one statement. The last branch serves updates and names is_active outright,
// because only tables that count active rows get an update trigger. Editing three active rows sums
// to 3 - 3 = 0 and HAVING drops it; moving two active rows from owner 1 to owner 2 writes -2 and
// +2.
constexpr std::string_view POSTGRES_COUNT_BODY =
    "BEGIN\n"
    "IF TG_OP = 'INSERT' THEN\n"
    "  INSERT INTO {changes} AS c (tx, owner_id, {column}) SELECT txid_current(), owner_id, "
    "COUNT(*) FROM added WHERE owner_id IS NOT NULL{active} GROUP BY owner_id\n"
    "  ON CONFLICT (tx, owner_id) DO UPDATE SET {column} = c.{column} + EXCLUDED.{column};\n"
    "ELSIF TG_OP = 'DELETE' THEN\n"
    "  INSERT INTO {changes} AS c (tx, owner_id, {column}) SELECT txid_current(), owner_id, "
    "-COUNT(*) FROM removed WHERE owner_id IS NOT NULL{active} GROUP BY owner_id\n"
    "  ON CONFLICT (tx, owner_id) DO UPDATE SET {column} = c.{column} + EXCLUDED.{column};\n"
    "ELSE\n"
    "  INSERT INTO {changes} AS c (tx, owner_id, {column}) SELECT txid_current(), owner_id, "
    "SUM(change) FROM (SELECT owner_id, 1 AS change FROM added WHERE is_active UNION ALL "
    "SELECT owner_id, -1 FROM removed WHERE is_active) AS moved WHERE owner_id IS NOT NULL "
    "GROUP BY owner_id HAVING SUM(change) <> 0\n"
    "  ON CONFLICT (tx, owner_id) DO UPDATE SET {column} = c.{column} + EXCLUDED.{column};\n"
    "END IF;\n"
    "RETURN NULL;\n"
    "END";
// PostgreSQL allows no column list on a trigger with transition tables, so the update trigger
// fires for updates of other columns too, and the body sorts out those that change no count.
constexpr std::string_view POSTGRES_COUNT_TRIGGER =
    "CREATE OR REPLACE TRIGGER {trigger} AFTER {event} ON {table} REFERENCING {transition} FOR "
    "EACH STATEMENT EXECUTE FUNCTION {function}()";

// NEW holds the row as it was first inserted, while the deleted row holds the final sums: after
// changes of +3 and +2 NEW still says 3 and d says 5. That is why the values come from DELETE ...
// RETURNING. Removing the row also keeps the change from being added twice.
constexpr std::string_view POSTGRES_APPLY_BODY =
    "DECLARE d RECORD;\n"
    "BEGIN\n"
    "DELETE FROM {changes} WHERE tx = NEW.tx AND owner_id = NEW.owner_id RETURNING * INTO d;\n"
    "IF FOUND THEN\n"
    "  INSERT INTO {counts} AS c (owner_id, {columns}) VALUES (d.owner_id, {values})\n"
    "  ON CONFLICT (owner_id) DO UPDATE SET {sums};\n"
    "END IF;\n"
    "RETURN NULL;\n"
    "END";
// Only a constraint trigger can be deferred, and it has to be a row trigger. Adding to an existing
// changes row is an update and does not fire it again. The statement fails when the trigger
// already exists, so its absence must be checked first.
constexpr std::string_view POSTGRES_APPLY_TRIGGER =
    "CREATE CONSTRAINT TRIGGER {trigger} AFTER INSERT ON {table} DEFERRABLE INITIALLY DEFERRED "
    "FOR EACH ROW EXECUTE FUNCTION {function}()";

// {counts} and {users} are the tables, {column} a count's column and {real} its real count.
constexpr std::string_view ANY_COUNT_DIFFERS =
    "SELECT EXISTS (SELECT 1 FROM {users} u WHERE {real} <> COALESCE((SELECT c.{column} FROM "
    "{counts} c WHERE c.owner_id = u.id), 0))";
// This mode lets plain reads go on but makes writers of the table wait until the transaction ends.
constexpr std::string_view LOCK_COUNTS = "LOCK TABLE {counts} IN EXCLUSIVE MODE";
// Names only owner_id, so the counts start at the columns' default of 0 until SET_REAL_COUNT
// corrects them.
constexpr std::string_view ADD_MISSING_COUNT_ROWS =
    "INSERT INTO {counts} (owner_id) SELECT u.id FROM {users} u WHERE NOT EXISTS (SELECT 1 FROM "
    "{counts} c WHERE c.owner_id = u.id)";
// The condition leaves correct rows untouched, so the number of changed rows is the number of
// corrected counts.
constexpr std::string_view SET_REAL_COUNT =
    "UPDATE {counts} SET {column} = {real} WHERE {column} <> {real}";

// Each column starts with its own comma, so the text must follow at least one other column. The
// default of 0 is needed because the triggers and ADD_MISSING_COUNT_ROWS insert rows without
// naming all the counts.
std::string count_columns_sql(std::span<const std::string_view> columns, std::string_view type) {
    std::string out;
    for (const std::string_view column : columns)
        out += ",\n\t" + std::string(column) + " " + std::string(type) + " NOT NULL DEFAULT 0";
    return out;
}

// One call fills all the repair templates, since fmt ignores named arguments that a template
// doesn't use. The template is only parsed at run time, so a placeholder with a name not listed
// here throws fmt::format_error instead of failing the build.
std::string repair_sql(std::string_view text, std::string_view counts, std::string_view users,
                       std::string_view column = {}, std::string_view real = {}) {
    return fmt::format(fmt::runtime(text), fmt::arg("counts", counts), fmt::arg("users", users),
                       fmt::arg("column", column), fmt::arg("real", real));
}

}  // namespace

// The key on owner_id is what the ON CONFLICT (owner_id) clauses of the triggers rely on.
std::string create_counts_table_sql(std::string_view counts,
                                    std::span<const std::string_view> columns) {
    return "CREATE TABLE IF NOT EXISTS " + std::string(counts) +
           " (\n\towner_id INTEGER NOT NULL PRIMARY KEY" + count_columns_sql(columns, "INTEGER") +
           "\n)";
}

// With the transaction id in the key, transactions writing for the same owner have separate rows
// and do not wait for each other here; they meet only when the changes are applied at commit.
std::string create_count_changes_table_sql(std::string_view changes,
                                           std::span<const std::string_view> columns) {
    return "CREATE UNLOGGED TABLE IF NOT EXISTS " + std::string(changes) +
           " (\n\ttx BIGINT NOT NULL,\n\towner_id INTEGER NOT NULL" +
           count_columns_sql(columns, "BIGINT") + ",\n\tPRIMARY KEY (tx, owner_id)\n)";
}

// Begins with a blank because it is appended straight to a condition: "NEW" gives " AND
// NEW.is_active", an empty row name gives " AND is_active".
std::string only_active_sql(std::string_view row) {
    return " AND " + (row.empty() ? std::string() : std::string(row) + ".") + "is_active";
}

// For "OLD" and "-1" the text selects OLD.owner_id and -1, so a deleted row takes one off its
// owner's count.
std::string sqlite_count_step_sql(std::string_view counts, std::string_view column,
                                  std::string_view row, std::string_view delta,
                                  std::string_view active) {
    return fmt::format(fmt::runtime(SQLITE_COUNT_STEP), fmt::arg("counts", counts),
                       fmt::arg("column", column), fmt::arg("row", row), fmt::arg("delta", delta),
                       fmt::arg("active", active));
}

std::string create_sqlite_count_trigger_sql(std::string_view trigger, std::string_view event,
                                            std::string_view table, std::string_view changes) {
    return fmt::format(fmt::runtime(SQLITE_COUNT_TRIGGER), fmt::arg("trigger", trigger),
                       fmt::arg("event", event), fmt::arg("table", table),
                       fmt::arg("changes", changes));
}

// `active` has to come without a row name, as the transition tables are read without an alias.
std::string postgres_count_body(std::string_view changes, std::string_view column,
                                std::string_view active) {
    return fmt::format(fmt::runtime(POSTGRES_COUNT_BODY), fmt::arg("changes", changes),
                       fmt::arg("column", column), fmt::arg("active", active));
}

std::string create_postgres_count_trigger_sql(std::string_view trigger, std::string_view event,
                                              std::string_view table, std::string_view transition,
                                              std::string_view function) {
    return fmt::format(fmt::runtime(POSTGRES_COUNT_TRIGGER), fmt::arg("trigger", trigger),
                       fmt::arg("event", event), fmt::arg("table", table),
                       fmt::arg("transition", transition), fmt::arg("function", function));
}

// Builds three lists in one pass so that they stay in the same order, since VALUES is matched to
// the columns by position. For quotes and invoices they are "quotes, invoices", "d.quotes,
// d.invoices" and "quotes = c.quotes + EXCLUDED.quotes, invoices = c.invoices +
// EXCLUDED.invoices". `columns` must not be empty, or the INSERT would end its column list with a
// comma.
std::string postgres_apply_count_changes_body(std::string_view changes, std::string_view counts,
                                              std::span<const std::string_view> columns) {
    std::string listed, values, sums;
    for (const std::string_view column : columns) {
        const std::string c(column);
        listed += (listed.empty() ? "" : ", ") + c;
        values += (values.empty() ? "d." : ", d.") + c;
        sums += (sums.empty() ? "" : ", ") + c + " = c." + c + " + EXCLUDED." + c;
    }
    return fmt::format(fmt::runtime(POSTGRES_APPLY_BODY), fmt::arg("changes", changes),
                       fmt::arg("counts", counts), fmt::arg("columns", listed),
                       fmt::arg("values", values), fmt::arg("sums", sums));
}

std::string create_postgres_apply_count_changes_trigger_sql(std::string_view trigger,
                                                            std::string_view table,
                                                            std::string_view function) {
    return fmt::format(fmt::runtime(POSTGRES_APPLY_TRIGGER), fmt::arg("trigger", trigger),
                       fmt::arg("table", table), fmt::arg("function", function));
}

// The parentheses let the query stand as a value in a comparison or in SET. The counted table is
// called r, so `owner` can refer to a column of the surrounding statement.
std::string real_count_sql(std::string_view table, std::string_view owner,
                           std::string_view active) {
    return "(SELECT COUNT(*) FROM " + std::string(table) +
           " r WHERE r.owner_id = " + std::string(owner) + std::string(active) + ")";
}

// A missing counts row is compared as 0: a user with no records and no row is no difference, a
// user with two records and no row is one.
std::string any_count_differs_sql(std::string_view counts, std::string_view users,
                                  std::string_view column, std::string_view real) {
    return repair_sql(ANY_COUNT_DIFFERS, counts, users, column, real);
}

std::string lock_counts_sql(std::string_view counts) { return repair_sql(LOCK_COUNTS, counts, {}); }

std::string add_missing_count_rows_sql(std::string_view counts, std::string_view users) {
    return repair_sql(ADD_MISSING_COUNT_ROWS, counts, users);
}

std::string set_real_count_sql(std::string_view counts, std::string_view column,
                               std::string_view real) {
    return repair_sql(SET_REAL_COUNT, counts, {}, column, real);
}

// Both parts fall back to 0, so the sum is never null, and the outer parentheses let it stand
// inside a larger expression. The placeholder may appear twice but is one name to bind.
std::string kept_count_expression_sql(std::string_view counts, std::string_view changes,
                                      std::string_view column, std::string_view placeholder) {
    const std::string c(column);
    const std::string p(placeholder);
    std::string sql = "(COALESCE((SELECT c." + c + " FROM " + std::string(counts) +
                      " c WHERE c.owner_id = :" + p + "), 0)";
    // Before the transaction has written anything, txid_current_if_assigned() is null, no row
    // matches and 0 is added, without using up a transaction id for a mere read. With 12 kept and
    // three records inserted by this transaction the result is 15.
    if (!changes.empty())
        sql += " + COALESCE((SELECT p." + c + " FROM " + std::string(changes) +
               " p WHERE p.owner_id = :" + p + " AND p.tx = txid_current_if_assigned()), 0)";
    return sql + ")";
}

// The counts take the result positions from 0 in the order of `columns`, and the further columns
// follow, so with six counts the first of them is at 6. The owner keys allow at most one row on
// either side of the join, so the result is a single row at most.
std::string owner_counts_sql(std::string_view counts, std::string_view changes,
                             std::span<const std::string_view> columns,
                             std::string_view more_columns) {
    const bool with_changes = !changes.empty();
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string column(columns[i]);
        if (i > 0) sql += ", ";
        sql += "COALESCE(c." + column + ", 0)";
        if (with_changes) sql += " + COALESCE(p." + column + ", 0)";
    }
    if (!more_columns.empty()) sql += ", " + std::string(more_columns);
    // Only the form without changes and without further columns can return no row at all; its
    // reader has to take that as zeros.
    if (with_changes || !more_columns.empty()) {
        // An owner without a row yet has counted nothing; the more columns are read all the same.
        sql += " FROM (SELECT 1 AS one) o LEFT JOIN " + std::string(counts) +
               " c ON c.owner_id = :owner";
    } else {
        // SQLite seeks the owner's row by its key (a join with the one-row select would scan it).
        sql += " FROM " + std::string(counts) + " c WHERE c.owner_id = :owner";
    }
    // Hangs on the one-row select as well, so an owner whose first records are still uncommitted
    // is counted although the counts hold no row yet.
    if (with_changes)
        sql += " LEFT JOIN " + std::string(changes) +
               " p ON p.owner_id = :owner AND p.tx = txid_current_if_assigned()";
    return sql;
}

std::string select_value_sql(std::string_view expression) {
    return "SELECT " + std::string(expression);
}

}  // namespace zelmo::core
