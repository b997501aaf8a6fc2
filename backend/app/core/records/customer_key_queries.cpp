/*
 * Builds the SQL that makes triggers record writes to a table in a second table of marks, and runs
 * the statements that read those marks and the stored name keys. The DDL functions only return
 * text, filled from a MarkedTable and a MarkEvent, and leave running it to the caller. The
 * functions that take a DbSession run in the caller's transaction and never commit. A reader first
 * takes a lower bound from next_customer_search_mark or postgres_search_horizon, and later passes
 * it to customer_ids_marked_since.
 */
#include "app/core/records/customer_key_queries.h"

#include <fmt/format.h>

#include "app/core/db/named_values.h"
#include "app/core/db/trigger_function_queries.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

// The DDL's names, the marks' column of the row's id and the dialect's integer type are put
// in where they stand in braces. The marks' table, then its index:
constexpr std::string_view CREATE_MARKS[] = {
    "CREATE TABLE IF NOT EXISTS {marks} (\n\t{key} {integer} NOT NULL PRIMARY KEY,"
    "\n\towner_id {integer} NOT NULL,\n\tchanged {integer} NOT NULL\n)",
    "CREATE INDEX IF NOT EXISTS ix_{marks_name}_owner ON {marks} (owner_id, changed)"};

// Each written row gets its owner's highest change plus one. With marks 4 and 7, an update of the
// customer marked 4 moves that mark to 8, since the conflict on the key updates the one row. A
// delete leaves its mark behind, which is how a reader learns of it. Rows without an owner set no
// mark.
constexpr std::string_view SQLITE_MARK_TRIGGER =
    "CREATE TRIGGER {trigger} AFTER {event} ON {table} FOR EACH ROW BEGIN INSERT INTO {marks} "
    "({key}, owner_id, changed) SELECT {row}.id, {row}.owner_id, COALESCE((SELECT "
    "MAX(m.changed) FROM {marks} m WHERE m.owner_id = {row}.owner_id), 0) + 1 WHERE "
    "{row}.owner_id IS NOT NULL ON CONFLICT ({key}) DO UPDATE SET owner_id = "
    "excluded.owner_id, changed = excluded.changed; END";

// PostgreSQL: statement triggers that see the statement's rows as transition tables, so an
// import marks its rows in one statement. The body holds no colon: the statement passes
// the placeholder rewriting as it is.
constexpr std::string_view POSTGRES_MARK_BODY =
    "BEGIN\n"
    "IF TG_OP = 'DELETE' THEN\n"
    "  INSERT INTO {marks} ({key}, owner_id, changed) SELECT id, owner_id, "
    "txid_current() FROM removed WHERE owner_id IS NOT NULL\n"
    "  ON CONFLICT ({key}) DO UPDATE SET owner_id = EXCLUDED.owner_id, changed = "
    "EXCLUDED.changed;\n"
    "ELSE\n"
    "  INSERT INTO {marks} ({key}, owner_id, changed) SELECT id, owner_id, "
    "txid_current() FROM added WHERE owner_id IS NOT NULL\n"
    "  ON CONFLICT ({key}) DO UPDATE SET owner_id = EXCLUDED.owner_id, changed = "
    "EXCLUDED.changed;\n"
    "END IF;\n"
    "RETURN NULL;\n"
    "END";
// PostgreSQL allows transition tables only on a trigger of a single event, hence one trigger per
// event. The names in {transition} must stay the added and removed that the function's body reads.
constexpr std::string_view POSTGRES_MARK_TRIGGER =
    "CREATE OR REPLACE TRIGGER {trigger} AFTER {event} ON {table} REFERENCING {transition} FOR "
    "EACH STATEMENT EXECUTE FUNCTION {function}()";

std::string marks(DbSession& session) {
    return session.engine().table(CUSTOMER_SEARCH_MARKS_TABLE);
}

std::string customers(DbSession& session) { return session.engine().table(customers_table_name()); }

// Reads by position: id, name_encrypted, name_key. Both SELECTs that end here must keep that
// column order.
std::vector<StoredCustomerName> stored_names(const std::vector<SqlRow>& rows) {
    std::vector<StoredCustomerName> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        out.push_back({row.integer(0).value_or(0), row.text(1), row.text(2)});
    return out;
}

}  // namespace

std::string customers_table_name() { return std::string(record_table<Customer>().name); }

// The key must stay the column that customer_ids_marked_since selects by name.
MarkedTable customer_marked_table() {
    return {customers_table_name(), std::string(CUSTOMER_SEARCH_MARKS_TABLE), "customer_id"};
}

// The event is part of the name, so the three triggers of a table stand side by side: table t
// gives t_search_mark_insert, t_search_mark_update and t_search_mark_delete.
std::string mark_trigger_name(const MarkedTable& marked, const MarkEvent& event) {
    return marked.table + "_search_mark_" + std::string(event.name);
}

std::vector<std::string> search_marks_table_statements(const Engine& engine,
                                                       const MarkedTable& marked) {
    // PostgreSQL's INTEGER has 32 bits, too few for the 64-bit value of txid_current(); SQLite's
    // INTEGER holds 64 bits.
    const char* integer = engine.dialect() == Dialect::postgresql ? "BIGINT" : "INTEGER";
    std::vector<std::string> statements;
    // The table comes before its index and the statements must run in that order. The index takes
    // the unqualified name because PostgreSQL accepts no schema in a new index's name. Arguments a
    // template doesn't use are ignored by fmt.
    for (const std::string_view statement : CREATE_MARKS)
        statements.push_back(
            fmt::format(fmt::runtime(statement), fmt::arg("marks", engine.table(marked.marks)),
                        fmt::arg("marks_name", marked.marks), fmt::arg("key", marked.key),
                        fmt::arg("integer", integer)));
    return statements;
}

// The event chooses NEW or OLD for {row}: an insert has no OLD row and a delete no NEW one.
std::string create_sqlite_mark_trigger(const Engine& engine, const MarkedTable& marked,
                                       const MarkEvent& event) {
    return fmt::format(fmt::runtime(SQLITE_MARK_TRIGGER),
                       fmt::arg("trigger", mark_trigger_name(marked, event)),
                       fmt::arg("event", event.sql), fmt::arg("table", engine.table(marked.table)),
                       fmt::arg("marks", engine.table(marked.marks)), fmt::arg("key", marked.key),
                       fmt::arg("row", event.row));
}

// One function serves all three events, as its body branches on TG_OP, so the name carries no
// event.
std::string postgres_mark_function(const Engine& engine, const MarkedTable& marked) {
    return engine.table(marked.table + "_search_mark");
}

// The body passes through fmt, so a literal brace added to the template would have to be doubled.
std::string postgres_mark_body(const Engine& engine, const MarkedTable& marked) {
    return fmt::format(fmt::runtime(POSTGRES_MARK_BODY),
                       fmt::arg("marks", engine.table(marked.marks)), fmt::arg("key", marked.key));
}

// Run this before create_postgres_mark_trigger's statement: PostgreSQL refuses a trigger whose
// function does not exist.
std::string create_postgres_mark_function(const Engine& engine, const MarkedTable& marked) {
    return create_trigger_function_sql(postgres_mark_function(engine, marked), "mark",
                                       postgres_mark_body(engine, marked));
}

std::string create_postgres_mark_trigger(const Engine& engine, const MarkedTable& marked,
                                         const MarkEvent& event) {
    return fmt::format(fmt::runtime(POSTGRES_MARK_TRIGGER),
                       fmt::arg("trigger", mark_trigger_name(marked, event)),
                       fmt::arg("event", event.sql), fmt::arg("table", engine.table(marked.table)),
                       fmt::arg("transition", event.transition),
                       fmt::arg("function", postgres_mark_function(engine, marked)));
}

// Pages by id and not by offset: after a batch ending at id 812 the next starts above 812. Rows
// that get their key in between drop out of the unkeyed set without shifting the next page.
std::vector<StoredCustomerName> customer_names_after(DbSession& session, RecordId after,
                                                     bool unkeyed_only, int limit) {
    return stored_names(session.query(
        "SELECT id, name_encrypted, name_key FROM " + customers(session) + " WHERE id > :after" +
            (unkeyed_only ? " AND name_key IS NULL" : "") + " ORDER BY id LIMIT :limit",
        {{"after", after}, {"limit", static_cast<std::int64_t>(limit)}}));
}

// This is an update of the customers' table like any other, so where the mark triggers exist it
// also marks the customer.
void set_customer_name_key(DbSession& session, RecordId id, const std::string& key) {
    session.execute("UPDATE " + customers(session) + " SET name_key = :key WHERE id = :id",
                    {{"key", key}, {"id", id}});
}

// Newest means highest id, and the rows come in falling order.
std::vector<StoredCustomerName> newest_customer_names(DbSession& session, int limit) {
    return stored_names(session.query("SELECT id, name_encrypted, name_key FROM " +
                                          customers(session) + " ORDER BY id DESC LIMIT :limit",
                                      {{"limit", static_cast<std::int64_t>(limit)}}));
}

// Uses the trigger's own formula, so the result is the change the owner's next write will get:
// marks 3 and 9 give 10, no marks give 1.
std::int64_t next_customer_search_mark(DbSession& session, RecordId owner) {
    const auto row = session.query_one(
        "SELECT COALESCE(MAX(changed), 0) + 1 FROM " + marks(session) + " WHERE owner_id = :owner",
        {{"owner", owner}});
    return row ? row->integer(0).value_or(1) : 1;
}

// txid_current_if_assigned() gives NULL where txid_current() would assign an id, so asking does
// not itself make this transaction look like a writer. Without a row the horizon is 0, from which
// every mark is read.
PostgresHorizon postgres_search_horizon(DbSession& session) {
    const auto row = session.query_one(
        "SELECT txid_snapshot_xmin(txid_current_snapshot()), txid_current_if_assigned()");
    if (!row) return {};
    return {row->integer(0).value_or(0), row->integer(1).has_value()};
}

// The bound is inclusive because the transaction at the horizon may commit later. With 100 still
// running and 102 committed, the horizon is 100, and the next look returns 102's marks again along
// with those of 100. Ids of deleted customers are among the results.
std::vector<RecordId> customer_ids_marked_since(DbSession& session, RecordId owner,
                                                std::int64_t since) {
    std::vector<RecordId> ids;
    for (const auto& row : session.query("SELECT customer_id FROM " + marks(session) +
                                             " WHERE owner_id = :owner AND changed >= :since",
                                         {{"owner", owner}, {"since", since}}))
        ids.push_back(row.integer(0).value_or(0));
    return ids;
}

}  // namespace zelmo::core
