/*
 * Builds the SQL texts for the shared tables and for the PostgreSQL functions and triggers that
 * mark changes; it runs none of them. Row triggers run a body made by mark_body, which puts
 * pending rows into a table; that insert queues the deferred trigger whose body is
 * APPLY_PENDING_MARK_BODY, and this one empties the pending row into the owner's mark. A function
 * has to exist before the trigger that names it. Table, function and trigger names are pasted in
 * as given, so callers pass them ready for SQL, while values looked up later stay named
 * placeholders.
 */
#include "app/core/db/shared_state_queries.h"

#include <fmt/format.h>

#include <array>

#include "app/core/db/schema_upkeep.h"
#include "app/core/db/trigger_function_queries.h"
#include "app/core/db/upkeep_marks.h"

namespace zelmo::core {
namespace {

// One row per owner: the primary key is what ON CONFLICT (owner_id) in the apply body relies on.
// changed_by is BIGINT because txid_current() gives a 64-bit number.
constexpr std::string_view OWNER_CHANGES_COLUMNS =
    "owner_id INTEGER NOT NULL PRIMARY KEY, changed_by BIGINT NOT NULL";

// A crash ends the transactions whose rows these are, so they may be lost with it.
constexpr std::string_view PENDING_MARKS_COLUMNS =
    "tx BIGINT NOT NULL, owner_id INTEGER NOT NULL, PRIMARY KEY (tx, owner_id)";

// The two trailing flags are postgres_only and unlogged. The sign-in attempts are `false, true`:
// made on SQLite too, but unlogged on PostgreSQL.
constexpr std::array SHARED_STATE_TABLES{
    SharedStateTable{"zavovez_ended_sessions",
                     "session_id VARCHAR(64) NOT NULL PRIMARY KEY, ended_until TIMESTAMP NOT NULL"},
    SharedStateTable{UPKEEP_MARKS_TABLE,
                     "name VARCHAR(64) NOT NULL PRIMARY KEY, version INTEGER NOT NULL"},
    SharedStateTable{"zavovez_signin_attempts",
                     "rule VARCHAR(16) NOT NULL, key VARCHAR(80) NOT NULL, failures INTEGER NOT "
                     "NULL DEFAULT 0, pending INTEGER NOT NULL DEFAULT 0, pending_since DOUBLE "
                     "PRECISION NOT NULL DEFAULT 0, last_failure DOUBLE PRECISION NOT NULL "
                     "DEFAULT 0, blocked_until DOUBLE PRECISION NOT NULL DEFAULT 0, refusal_told "
                     "BOOLEAN NOT NULL DEFAULT FALSE, PRIMARY KEY (rule, key)",
                     false, true},
    SharedStateTable{CATALOGUE_CHANGES_TABLE, OWNER_CHANGES_COLUMNS, true},
    SharedStateTable{QUOTE_CHANGES_TABLE, OWNER_CHANGES_COLUMNS, true},
    SharedStateTable{CATALOGUE_PENDING_MARKS_TABLE, PENDING_MARKS_COLUMNS, true, true},
    SharedStateTable{QUOTE_PENDING_MARKS_TABLE, PENDING_MARKS_COLUMNS, true, true},
};

// Notes the owner the rows name (owner_id, transaction) as changed by the transaction, once
// per transaction: later rows find it noted, and the row is the transaction's own, so no
// other transaction ever waits on it. No colon, so the text passes the placeholder
// rewriting unchanged.
std::string mark_sql(const std::string& pending, const std::string& owner_rows) {
    // `owner_rows` is a VALUES list or a SELECT giving owner and transaction in this column order;
    // a SELECT without rows notes nothing. The conflict target needs the primary key (tx,
    // owner_id) of the pending tables.
    return "INSERT INTO " + pending + " (owner_id, tx) " + owner_rows +
           " ON CONFLICT (tx, owner_id) DO NOTHING;\n";
}

// The DELETE comes first and FOUND guards the rest, so a pending row already used up does nothing.
// The counts row is locked before the mark is written; swapping the two would break the common
// lock order. The last commit wins, whatever its number: if 105 commits before 100, the mark goes
// from 105 to 100, so it can go down. Braces here are fmt placeholders, so a literal one must be
// doubled.
constexpr std::string_view APPLY_PENDING_MARK_BODY =
    "BEGIN\n"
    "DELETE FROM {pending} WHERE tx = NEW.tx AND owner_id = NEW.owner_id;\n"
    "IF FOUND THEN\n"
    "  PERFORM 1 FROM {counts} WHERE owner_id = NEW.owner_id FOR UPDATE;\n"
    "  INSERT INTO {marks} AS c (owner_id, changed_by) VALUES (NEW.owner_id, NEW.tx)\n"
    "  ON CONFLICT (owner_id) DO UPDATE SET changed_by = EXCLUDED.changed_by;\n"
    "END IF;\n"
    "RETURN NULL;\n"
    "END";

// The old side is marked first, and a DELETE returns before `new_test`, as it has no NEW row to
// read. Each mark must end its own statement, because END IF follows directly.
std::string mark_body(std::string_view old_test, const std::string& old_mark,
                      std::string_view new_test, const std::string& new_mark) {
    return "BEGIN\nIF " + std::string(old_test) + " THEN\n" + old_mark +
           "END IF;\nIF TG_OP = 'DELETE' THEN RETURN OLD; END IF;\nIF " + std::string(new_test) +
           " THEN\n" + new_mark + "END IF;\nRETURN NEW;\nEND";
}

}  // namespace

std::span<const SharedStateTable> shared_state_table_list() { return SHARED_STATE_TABLES; }

// Makes whichever table it is given and does not look at postgres_only, so passing over those on
// SQLite is up to the caller. A table that already exists keeps its old columns.
std::string create_shared_state_table_sql(const SharedStateTable& table,
                                          const std::string& qualified_name, Dialect dialect) {
    // SQLite knows no UNLOGGED, so the flag counts on PostgreSQL only.
    const bool unlogged = table.unlogged && dialect == Dialect::postgresql;
    return std::string(unlogged ? "CREATE UNLOGGED TABLE" : "CREATE TABLE") + " IF NOT EXISTS " +
           qualified_name + " (" + std::string(table.columns) + ")";
}

std::string owner_change_mark_body(const std::string& pending) {
    // Moving a row from owner 3 to 5 notes both; an update that keeps owner 3 notes 3 once,
    // through OLD. An insert notes only the new owner, a delete only the old, and a row without an
    // owner none.
    return mark_body("TG_OP <> 'INSERT' AND OLD.owner_id IS NOT NULL",
                     mark_sql(pending, "VALUES (OLD.owner_id, txid_current())"),
                     "NEW.owner_id IS NOT NULL AND (TG_OP = 'INSERT' OR NEW.owner_id IS DISTINCT "
                     "FROM OLD.owner_id)",
                     mark_sql(pending, "VALUES (NEW.owner_id, txid_current())"));
}

std::string point_change_mark_body(const std::string& pending, const std::string& parameters) {
    // A point deleted with its parameter finds no owner: the parameter's own trigger marks it.
    auto owner_of = [&](std::string_view parameter_id) {
        return "SELECT p.owner_id, txid_current() FROM " + parameters +
               " p WHERE p.id = " + std::string(parameter_id) + " AND p.owner_id IS NOT NULL";
    };
    // No NULL test is needed here: a NULL parameter_id matches no parameter, so the SELECT yields
    // no row to note.
    return mark_body("TG_OP <> 'INSERT'", mark_sql(pending, owner_of("OLD.parameter_id")),
                     "TG_OP = 'INSERT' OR NEW.parameter_id IS DISTINCT FROM OLD.parameter_id",
                     mark_sql(pending, owner_of("NEW.parameter_id")));
}

std::string apply_pending_mark_body(const std::string& pending, const std::string& marks,
                                    const std::string& counts) {
    // fmt::runtime leaves the check to the call: a placeholder added to the body without an
    // argument here throws fmt::format_error.
    return fmt::format(fmt::runtime(APPLY_PENDING_MARK_BODY), fmt::arg("pending", pending),
                       fmt::arg("marks", marks), fmt::arg("counts", counts));
}

std::string create_apply_pending_mark_trigger_sql(const std::string& trigger,
                                                  const std::string& pending,
                                                  const std::string& function) {
    // PostgreSQL can defer only constraint triggers, and INITIALLY DEFERRED moves the work to the
    // commit. They have no OR REPLACE, so this statement fails where the trigger already exists.
    return "CREATE CONSTRAINT TRIGGER " + trigger + " AFTER INSERT ON " + pending +
           " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + function + "()";
}

std::string own_pending_mark_sql(const std::string& pending, std::string_view owner) {
    // txid_current_if_assigned() is NULL until the transaction has a number; the comparison then
    // matches nothing, and asking does not assign one as txid_current() would.
    return "EXISTS (SELECT 1 FROM " + pending +
           " p WHERE p.tx = txid_current_if_assigned() AND p.owner_id = :" + std::string(owner) +
           ")";
}

std::string trigger_found_sql(std::string_view name) {
    const std::string n(name);
    // A `name` of "points" gives the placeholders :points_table and :points_trigger. to_regclass
    // turns a missing table into NULL instead of an error, so the answer is then false.
    return "EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass(:" + n +
           "_table) AND tgname = :" + n + "_trigger)";
}

std::string create_change_mark_function_sql(const std::string& function, const std::string& body) {
    return create_trigger_function_sql(function, "mark", body);
}

std::string create_change_mark_trigger_sql(const std::string& trigger, const std::string& table,
                                           const std::string& function) {
    // The trigger runs AFTER the change, so PostgreSQL ignores the row that the mark body returns.
    return "CREATE OR REPLACE TRIGGER " + trigger + " AFTER INSERT OR UPDATE OR DELETE ON " +
           table + " FOR EACH ROW EXECUTE FUNCTION " + function + "()";
}

}  // namespace zelmo::core
