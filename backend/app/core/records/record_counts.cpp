#include "app/core/records/record_counts.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "app/core/db/catalogue_queries.h"
#include "app/core/db/schema.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/records/field_table.h"

namespace zelmo::core {
namespace {

constexpr std::string_view COUNTS = "zavovez_owner_counts";
// PostgreSQL: a writing transaction's changes per owner until its commit.
constexpr std::string_view CHANGES = "zavovez_owner_count_changes";

// A counted table: its column in the counts, and whether only active records count.
struct CountedTable {
    KeptList list;
    std::string_view column;
    const TableDef* def;
    bool active_only;
};

const std::array<CountedTable, 6>& counted_tables() {
    static const std::array<CountedTable, 6> tables = {{
        {KeptList::active_parameters, "active_parameters", &record_table<CalculationParameter>(),
         true},
        {KeptList::active_customers, "active_customers", &record_table<Customer>(), true},
        {KeptList::quotes, "quotes", &record_table<Quote>(), false},
        {KeptList::work_orders, "work_orders", &record_table<WorkOrder>(), false},
        {KeptList::delivery_notes, "delivery_notes", &record_table<DeliveryNote>(), false},
        {KeptList::invoices, "invoices", &record_table<Invoice>(), false},
    }};
    return tables;
}

const CountedTable& counted(KeptList list) {
    for (const auto& t : counted_tables())
        if (t.list == list) return t;
    throw std::logic_error("unknown kept count");
}

std::string count_columns_sql(std::string_view type) {
    std::string out;
    for (const auto& t : counted_tables())
        out += ",\n\t" + std::string(t.column) + " " + std::string(type) + " NOT NULL DEFAULT 0";
    return out;
}

// The templates below are filled in from the declarations ({table}, {column}, ...), never
// from a request. SQLite keeps a trigger's text as it stands, so a changed template is
// found and the trigger made again.

// SQLite: one trigger per table and event; {changes} is one or two SQLITE_COUNT_STEPs.
constexpr std::string_view SQLITE_COUNT_TRIGGER =
    "CREATE TRIGGER {trigger} AFTER {event} ON {table} FOR EACH ROW BEGIN {changes}END";
// Adds {delta} to the count of the row's owner, making the owner's row when missing.
constexpr std::string_view SQLITE_COUNT_STEP =
    "INSERT INTO {counts} (owner_id, {column}) SELECT {row}.owner_id, {delta} WHERE "
    "{row}.owner_id IS NOT NULL{active} ON CONFLICT (owner_id) DO UPDATE SET {column} = "
    "{column} + excluded.{column}; ";

// PostgreSQL: one function per table for its statement triggers, which see the statement's
// rows as transition tables (`added`, `removed`): one row of changes per owner and
// statement, so an import of thousands of rows changes the counts a few times, not once
// per row. The body holds no colon: the statement passes the placeholder rewriting as it is.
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
constexpr std::string_view POSTGRES_COUNT_TRIGGER =
    "CREATE OR REPLACE TRIGGER {trigger} AFTER {event} ON {table} REFERENCING {transition} FOR "
    "EACH STATEMENT EXECUTE FUNCTION {function}()";

// At commit: the transaction's changes of one owner go into the owner's counts.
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
constexpr std::string_view POSTGRES_APPLY_TRIGGER =
    "CREATE CONSTRAINT TRIGGER {trigger} AFTER INSERT ON {table} DEFERRABLE INITIALLY DEFERRED "
    "FOR EACH ROW EXECUTE FUNCTION {function}()";

// One trigger: how it is made, and for PostgreSQL its function's body as the catalogue
// keeps it, so that a start replaces only what changed.
struct CountTrigger {
    std::string trigger = {};
    std::string table = {};               // qualified
    std::string function = {};            // PostgreSQL: qualified name
    std::string function_body = {};       // PostgreSQL
    std::string create = {};              // SQLite: the trigger; PostgreSQL: the function
    std::vector<std::string> binds = {};  // PostgreSQL: the triggers calling the function
    std::vector<std::string> bind_names = {};
};

std::string active_sql(const CountedTable& t, std::string_view row) {
    if (!t.active_only) return {};
    return " AND " + (row.empty() ? std::string() : std::string(row) + ".") + "is_active";
}

std::vector<CountTrigger> sqlite_triggers(Engine& engine) {
    std::vector<CountTrigger> out;
    const std::string counts = engine.table(COUNTS);
    auto step = [&](const CountedTable& t, std::string_view row, std::string_view delta) {
        return fmt::format(fmt::runtime(SQLITE_COUNT_STEP), fmt::arg("counts", counts),
                           fmt::arg("column", t.column), fmt::arg("row", row),
                           fmt::arg("delta", delta), fmt::arg("active", active_sql(t, row)));
    };
    for (const auto& t : counted_tables()) {
        struct Event {
            std::string_view name, sql;
            std::string changes;
        };
        std::vector<Event> events = {{"insert", "INSERT", step(t, "NEW", "1")},
                                     {"delete", "DELETE", step(t, "OLD", "-1")}};
        if (t.active_only)
            events.push_back({"update", "UPDATE OF is_active, owner_id",
                              step(t, "OLD", "-1") + step(t, "NEW", "1")});
        for (const auto& event : events) {
            CountTrigger trigger{
                .trigger = std::string(t.def->name) + "_count_" + std::string(event.name),
                .table = engine.table(t.def->name)};
            trigger.create =
                fmt::format(fmt::runtime(SQLITE_COUNT_TRIGGER),
                            fmt::arg("trigger", trigger.trigger), fmt::arg("event", event.sql),
                            fmt::arg("table", trigger.table), fmt::arg("changes", event.changes));
            out.push_back(std::move(trigger));
        }
    }
    return out;
}

std::string postgres_function_sql(const std::string& function, const std::string& body) {
    return "CREATE OR REPLACE FUNCTION " + function + "() RETURNS trigger LANGUAGE plpgsql AS " +
           "$count$\n" + body + "\n$count$";
}

std::vector<CountTrigger> postgres_triggers(Engine& engine) {
    std::vector<CountTrigger> out;
    const std::string changes = engine.table(CHANGES);
    for (const auto& t : counted_tables()) {
        CountTrigger trigger{.trigger = std::string(t.def->name) + "_count",
                             .table = engine.table(t.def->name),
                             .function = engine.table(std::string(t.def->name) + "_count")};
        trigger.function_body =
            fmt::format(fmt::runtime(POSTGRES_COUNT_BODY), fmt::arg("changes", changes),
                        fmt::arg("column", t.column), fmt::arg("active", active_sql(t, "")));
        trigger.create = postgres_function_sql(trigger.function, trigger.function_body);
        struct Event {
            std::string_view name, sql, transition;
        };
        std::vector<Event> events = {{"insert", "INSERT", "NEW TABLE AS added"},
                                     {"delete", "DELETE", "OLD TABLE AS removed"}};
        if (t.active_only)
            events.push_back({"update", "UPDATE", "OLD TABLE AS removed NEW TABLE AS added"});
        for (const auto& event : events) {
            const std::string name = trigger.trigger + "_" + std::string(event.name);
            trigger.bind_names.push_back(name);
            trigger.binds.push_back(fmt::format(
                fmt::runtime(POSTGRES_COUNT_TRIGGER), fmt::arg("trigger", name),
                fmt::arg("event", event.sql), fmt::arg("table", trigger.table),
                fmt::arg("transition", event.transition), fmt::arg("function", trigger.function)));
        }
        out.push_back(std::move(trigger));
    }
    std::string columns, values, sums;
    for (const auto& t : counted_tables()) {
        const std::string c(t.column);
        columns += (columns.empty() ? "" : ", ") + c;
        values += (values.empty() ? "d." : ", d.") + c;
        sums += (sums.empty() ? "" : ", ") + c + " = c." + c + " + EXCLUDED." + c;
    }
    CountTrigger apply{.trigger = std::string(CHANGES) + "_apply",
                       .table = changes,
                       .function = engine.table(std::string(CHANGES) + "_apply")};
    apply.function_body =
        fmt::format(fmt::runtime(POSTGRES_APPLY_BODY), fmt::arg("changes", changes),
                    fmt::arg("counts", engine.table(COUNTS)), fmt::arg("columns", columns),
                    fmt::arg("values", values), fmt::arg("sums", sums));
    apply.create = postgres_function_sql(apply.function, apply.function_body);
    apply.bind_names.push_back(apply.trigger);
    apply.binds.push_back(
        fmt::format(fmt::runtime(POSTGRES_APPLY_TRIGGER), fmt::arg("trigger", apply.trigger),
                    fmt::arg("table", changes), fmt::arg("function", apply.function)));
    out.push_back(std::move(apply));
    return out;
}

// One statement in its own transaction; on PostgreSQL a refusal for missing rights
// (SQLSTATE 42501, "must be owner") is passed over.
void run_one(Engine& engine, const std::string& statement) {
    try {
        run_schema_statement(engine, statement);
    } catch (const DbError& error) {
        if (error.sqlstate() != "42501") throw;
    }
}

std::string real_count_sql(Engine& engine, const CountedTable& t, std::string_view owner) {
    return "(SELECT COUNT(*) FROM " + engine.table(t.def->name) +
           " r WHERE r.owner_id = " + std::string(owner) + active_sql(t, "r") + ")";
}

// The repair of the counts: {counts} and {users} are the tables, {column} a count's column
// and {real} its real count (real_count_sql).
constexpr std::string_view ANY_COUNT_DIFFERS =
    "SELECT EXISTS (SELECT 1 FROM {users} u WHERE {real} <> COALESCE((SELECT c.{column} FROM "
    "{counts} c WHERE c.owner_id = u.id), 0))";
constexpr std::string_view SHORT_LOCK_TIMEOUT = "SET LOCAL lock_timeout = '5s'";
constexpr std::string_view LOCK_COUNTS = "LOCK TABLE {counts} IN EXCLUSIVE MODE";
constexpr std::string_view ADD_MISSING_COUNT_ROWS =
    "INSERT INTO {counts} (owner_id) SELECT u.id FROM {users} u WHERE NOT EXISTS (SELECT 1 FROM "
    "{counts} c WHERE c.owner_id = u.id)";
constexpr std::string_view SET_REAL_COUNT =
    "UPDATE {counts} SET {column} = {real} WHERE {column} <> {real}";

std::string repair_statement(Engine& engine, std::string_view text, std::string_view column = {},
                             const std::string& real = {}) {
    return fmt::format(fmt::runtime(text), fmt::arg("counts", engine.table(COUNTS)),
                       fmt::arg("users", engine.table(record_table<User>().name)),
                       fmt::arg("column", column), fmt::arg("real", real));
}

}  // namespace

const std::vector<std::string>& record_count_tables(Dialect dialect) {
    static const std::vector<std::string> sqlite{std::string(COUNTS)};
    static const std::vector<std::string> postgres{std::string(COUNTS), std::string(CHANGES)};
    return dialect == Dialect::postgresql ? postgres : sqlite;
}

void ensure_record_counts(Engine& engine) {
    const Dialect dialect = engine.dialect();
    std::vector<std::string> statements;
    {
        DbSession session = engine.session();
        if (!table_exists(session, COUNTS))
            statements.push_back("CREATE TABLE IF NOT EXISTS " + engine.table(COUNTS) +
                                 " (\n\towner_id INTEGER NOT NULL PRIMARY KEY" +
                                 count_columns_sql("INTEGER") + "\n)");
        // Rows live only until their transaction commits: no WAL needed.
        if (dialect == Dialect::postgresql && !table_exists(session, CHANGES))
            statements.push_back("CREATE UNLOGGED TABLE IF NOT EXISTS " + engine.table(CHANGES) +
                                 " (\n\ttx BIGINT NOT NULL,\n\towner_id INTEGER NOT NULL" +
                                 count_columns_sql("BIGINT") +
                                 ",\n\tPRIMARY KEY (tx, owner_id)\n)");
    }
    if (dialect == Dialect::sqlite) {
        DbSession session = engine.session(Intent::write);
        for (const auto& statement : statements) session.execute(statement);
        for (const auto& trigger : sqlite_triggers(engine)) {
            remake_sqlite_trigger(session, trigger.trigger, trigger.create);
        }
        session.commit();
    } else {
        for (const auto& statement : statements) run_one(engine, statement);
        statements.clear();
        // A function is replaced only when its body differs (no table lock); a trigger is
        // made only when missing, since making one locks its table against writers.
        for (const auto& trigger : postgres_triggers(engine)) {
            DbSession session = engine.session();
            if (postgres_function_differs(session, trigger.function, trigger.function_body))
                statements.push_back(trigger.create);
            for (std::size_t i = 0; i < trigger.binds.size(); ++i) {
                if (!postgres_trigger_bound(session, trigger.bind_names[i], trigger.table))
                    statements.push_back(trigger.binds[i]);
            }
        }
        for (const auto& statement : statements) run_one(engine, statement);
    }
    repair_record_counts(engine);
}

std::int64_t repair_record_counts(Engine& engine) {
    // The check reads only: a start that finds the counts right changes and locks nothing.
    std::vector<const CountedTable*> differing;
    {
        DbSession session = engine.session();
        for (const auto& t : counted_tables()) {
            const auto row = session.query_one(repair_statement(engine, ANY_COUNT_DIFFERS, t.column,
                                                                real_count_sql(engine, t, "u.id")));
            if (row && row->flag(0).value_or(false)) differing.push_back(&t);
        }
    }
    if (differing.empty()) return 0;
    const bool postgres = engine.dialect() == Dialect::postgresql;
    for (int attempt = 1;; ++attempt) {
        try {
            DbSession session = engine.session(Intent::write);
            if (postgres) {
                // Holds back the commits that would add their changes meanwhile; those
                // committed before it are in the statements' snapshots below.
                session.execute(SHORT_LOCK_TIMEOUT);
                session.execute(repair_statement(engine, LOCK_COUNTS));
            }
            session.execute(repair_statement(engine, ADD_MISSING_COUNT_ROWS));
            std::int64_t fixed = 0;
            for (const CountedTable* t : differing) {
                const std::string real =
                    real_count_sql(engine, *t, engine.table(COUNTS) + ".owner_id");
                fixed += session.execute(repair_statement(engine, SET_REAL_COUNT, t->column, real));
            }
            session.commit();
            return fixed;
        } catch (const DbError& error) {
            // 55P03: the lock was not had in time (a long commit of another process).
            if (!postgres || error.sqlstate() != "55P03" || attempt >= 5) throw;
        }
    }
}

std::string kept_count_sql(Engine& engine, KeptList list, std::string_view placeholder) {
    const std::string column(counted(list).column);
    const std::string p(placeholder);
    std::string sql = "(COALESCE((SELECT c." + column + " FROM " + engine.table(COUNTS) +
                      " c WHERE c.owner_id = :" + p + "), 0)";
    // This transaction's own changes, not yet added (none when it has written nothing).
    if (engine.dialect() == Dialect::postgresql)
        sql += " + COALESCE((SELECT p." + column + " FROM " + engine.table(CHANGES) +
               " p WHERE p.owner_id = :" + p + " AND p.tx = txid_current_if_assigned()), 0)";
    return sql + ")";
}

// One row of the counts, joined with this transaction's own changes on PostgreSQL.
OwnerCounts owner_counts(DbSession& session, RecordId owner) {
    SqlRow row;
    return owner_counts_with(session, owner, "", {}, row);
}

OwnerCounts owner_counts_with(DbSession& session, RecordId owner, std::string_view more_columns,
                              NamedValues more_values, SqlRow& row) {
    Engine& engine = session.engine();
    const bool postgres = engine.dialect() == Dialect::postgresql;
    std::string sql = "SELECT ";
    for (const auto& t : counted_tables()) {
        const std::string column(t.column);
        if (&t != &counted_tables().front()) sql += ", ";
        sql += "COALESCE(c." + column + ", 0)";
        if (postgres) sql += " + COALESCE(p." + column + ", 0)";
    }
    if (!more_columns.empty()) sql += ", " + std::string(more_columns);
    NamedValues values = std::move(more_values);
    values.add("owner", owner);
    if (postgres || !more_columns.empty()) {
        // An owner without a row yet has counted nothing; the more columns are read all the same.
        sql += " FROM (SELECT 1 AS one) o LEFT JOIN " + engine.table(COUNTS) +
               " c ON c.owner_id = :owner";
    } else {
        // SQLite seeks the owner's row by its key (a join with the one-row select would scan it).
        sql += " FROM " + engine.table(COUNTS) + " c WHERE c.owner_id = :owner";
    }
    if (postgres)
        sql += " LEFT JOIN " + engine.table(CHANGES) +
               " p ON p.owner_id = :owner AND p.tx = txid_current_if_assigned()";
    auto found = session.query_one(sql, values);
    if (!found) {
        row = SqlRow{};
        return {};
    }
    row = std::move(*found);
    return {.active_parameters = row.integer(0).value_or(0),
            .active_customers = row.integer(1).value_or(0),
            .quotes = row.integer(2).value_or(0),
            .work_orders = row.integer(3).value_or(0),
            .delivery_notes = row.integer(4).value_or(0),
            .invoices = row.integer(5).value_or(0)};
}

std::int64_t owner_count(DbSession& session, RecordId owner, KeptList list) {
    const auto row = session.query_one("SELECT " + kept_count_sql(session.engine(), list, "owner"),
                                       {{"owner", owner}});
    return row ? row->integer(0).value_or(0) : 0;
}

std::int64_t counted_records(DbSession& session, RecordId owner, KeptList list) {
    const auto row = session.query_one(
        "SELECT " + real_count_sql(session.engine(), counted(list), ":owner"), {{"owner", owner}});
    return row ? row->integer(0).value_or(0) : 0;
}

}  // namespace zelmo::core
