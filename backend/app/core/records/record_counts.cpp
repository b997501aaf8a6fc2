/*
 * Sets up, repairs and reads the number of records kept per owner. ensure_record_counts makes the
 * tables, then the triggers that maintain them, and ends with repair_record_counts, which corrects
 * what was written while no trigger counted. The reading functions take the kept numbers and, on
 * PostgreSQL, add the calling transaction's own changes; counted_records counts the rows
 * themselves instead. Everything is derived from the one list in counted_tables, whose order also
 * fixes the positions at which owner_counts_with reads the result.
 */
#include "app/core/records/record_counts.h"

#include <array>
#include <stdexcept>

#include "app/core/db/catalogue_queries.h"
#include "app/core/db/schema.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/trigger_function_queries.h"
#include "app/core/records/field_table.h"
#include "app/core/records/record_count_queries.h"

namespace zelmo::core {
namespace {

constexpr std::string_view COUNTS = OWNER_COUNTS_TABLE;
// PostgreSQL: a writing transaction's changes per owner until its commit.
constexpr std::string_view CHANGES = "zavovez_owner_count_changes";

// A counted table: its column in the counts, and whether only active records count.
struct CountedTable {
    // The key by which counted() finds the entry.
    KeptList list;
    std::string_view column;
    // Not owned; it points at the table description returned by record_table and must stay valid
    // as long as the static list.
    const TableDef* def;
    bool active_only;
};

// The order is binding: entry i is column i of the counts and is read with row.integer(i) in
// owner_counts_with. A new entry therefore needs the array sizes, count_columns and that function
// changed with it.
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

// The reference points into the static list and stays valid. A list without an entry is a
// programming error and throws, so no count is read from a wrong column.
const CountedTable& counted(KeptList list) {
    for (const auto& t : counted_tables())
        if (t.list == list) return t;
    throw std::logic_error("unknown kept count");
}

// The counts' columns, in the order of their tables.
const std::array<std::string_view, 6>& count_columns() {
    // Filled once from counted_tables, so the two orders cannot drift apart.
    static const std::array<std::string_view, 6> columns = [] {
        std::array<std::string_view, 6> out;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = counted_tables()[i].column;
        return out;
    }();
    return columns;
}

// One trigger: how it is made, and for PostgreSQL its function's body as the catalogue
// keeps it, so that a start replaces only what changed.
struct CountTrigger {
    // On SQLite the trigger's name. For a counted table on PostgreSQL it is only the stem, and the
    // real names with the event appended are in bind_names.
    std::string trigger = {};
    std::string table = {};               // qualified
    std::string function = {};            // PostgreSQL: qualified name
    std::string function_body = {};       // PostgreSQL
    std::string create = {};              // SQLite: the trigger; PostgreSQL: the function
    // binds[i] creates the trigger named bind_names[i]. The two lists must grow together, since
    // ensure_record_counts looks up the name and then runs the statement at the same index.
    std::vector<std::string> binds = {};  // PostgreSQL: the triggers calling the function
    std::vector<std::string> bind_names = {};
};

// For a table that counts every row the condition is left out, so no is_active column is asked
// for.
std::string active_sql(const CountedTable& t, std::string_view row) {
    if (!t.active_only) return {};
    return only_active_sql(row);
}

std::vector<CountTrigger> sqlite_triggers(Engine& engine) {
    std::vector<CountTrigger> out;
    const std::string counts = engine.table(COUNTS);
    // The same row name goes into the step and its condition, so the state tested is that of the
    // row being counted.
    auto step = [&](const CountedTable& t, std::string_view row, std::string_view delta) {
        return sqlite_count_step_sql(counts, t.column, row, delta, active_sql(t, row));
    };
    for (const auto& t : counted_tables()) {
        for (const CountEvent& event : count_events(t.active_only)) {
            // An update takes the old row off and adds the new one, each only if active.
            // Deactivating a record gives -1 and nothing else; moving an active one from owner 1
            // to owner 2 gives -1 for owner 1 and +1 for owner 2; an update that leaves both
            // values as they were adds up to 0.
            const std::string changes = (event.removes ? step(t, "OLD", "-1") : "") +
                                        (event.adds ? step(t, "NEW", "1") : "");
            CountTrigger trigger{
                .trigger = std::string(t.def->name) + "_count_" + std::string(event.name),
                .table = engine.table(t.def->name)};
            trigger.create = create_sqlite_count_trigger_sql(trigger.trigger, event.sqlite,
                                                             trigger.table, changes);
            out.push_back(std::move(trigger));
        }
    }
    return out;
}

std::vector<CountTrigger> postgres_triggers(Engine& engine) {
    std::vector<CountTrigger> out;
    const std::string changes = engine.table(CHANGES);
    // The triggers of one table share one function, which tells the events apart by TG_OP.
    for (const auto& t : counted_tables()) {
        CountTrigger trigger{.trigger = std::string(t.def->name) + "_count",
                             .table = engine.table(t.def->name),
                             .function = engine.table(std::string(t.def->name) + "_count")};
        trigger.function_body = postgres_count_body(changes, t.column, active_sql(t, ""));
        trigger.create =
            create_trigger_function_sql(trigger.function, "count", trigger.function_body);
        // PostgreSQL allows transition tables only on a trigger for a single event, hence one
        // trigger per event.
        for (const CountEvent& event : count_events(t.active_only)) {
            const std::string name = trigger.trigger + "_" + std::string(event.name);
            trigger.bind_names.push_back(name);
            trigger.binds.push_back(create_postgres_count_trigger_sql(
                name, event.postgres, trigger.table, event.transition, trigger.function));
        }
        out.push_back(std::move(trigger));
    }
    // This trigger sits on the changes table, not on a counted one, and has a single binding. It
    // needs all the count columns, because one changes row collects the changes of all the counted
    // tables.
    CountTrigger apply{.trigger = std::string(CHANGES) + "_apply",
                       .table = changes,
                       .function = engine.table(std::string(CHANGES) + "_apply")};
    apply.function_body =
        postgres_apply_count_changes_body(changes, engine.table(COUNTS), count_columns());
    apply.create = create_trigger_function_sql(apply.function, "count", apply.function_body);
    apply.bind_names.push_back(apply.trigger);
    apply.binds.push_back(
        create_postgres_apply_count_changes_trigger_sql(apply.trigger, changes, apply.function));
    out.push_back(std::move(apply));
    return out;
}

// One statement in its own transaction; on PostgreSQL a refusal for missing rights
// (SQLSTATE 42501, "must be owner") is passed over.
void run_one(Engine& engine, const std::string& statement) {
    try {
        run_schema_statement(engine, statement);
    } catch (const DbError& error) {
        // A refused statement leaves the database as it was and the following ones still run. Any
        // other error is passed on and ends the set-up.
        if (error.sqlstate() != "42501") throw;
    }
}

// `owner` is SQL text that must fit the surrounding statement: "u.id" in the check, the counts'
// own owner_id in the correction, ":owner" in a plain query.
std::string real_count(Engine& engine, const CountedTable& t, std::string_view owner) {
    return real_count_sql(engine.table(t.def->name), owner, active_sql(t, "r"));
}

std::string users_table(Engine& engine) { return engine.table(record_table<User>().name); }

// PostgreSQL: the transaction's own changes beside the counts; none on SQLite.
std::string changes_table(Engine& engine) {
    // The empty name is the sign for kept_count_expression_sql and owner_counts_sql to leave the
    // changes out.
    return engine.dialect() == Dialect::postgresql ? engine.table(CHANGES) : std::string();
}

}  // namespace

// Both lists live for the whole run, so the reference can be kept.
const std::vector<std::string>& record_count_tables(Dialect dialect) {
    static const std::vector<std::string> sqlite{std::string(COUNTS)};
    static const std::vector<std::string> postgres{std::string(COUNTS), std::string(CHANGES)};
    return dialect == Dialect::postgresql ? postgres : sqlite;
}

void ensure_record_counts(Engine& engine) {
    const Dialect dialect = engine.dialect();
    std::vector<std::string> statements;
    {
        // Only looks up what is missing; the block ends this session before the writing starts.
        DbSession session = engine.session();
        if (!table_exists(session, COUNTS))
            statements.push_back(create_counts_table_sql(engine.table(COUNTS), count_columns()));
        if (dialect == Dialect::postgresql && !table_exists(session, CHANGES))
            statements.push_back(
                create_count_changes_table_sql(engine.table(CHANGES), count_columns()));
    }
    if (dialect == Dialect::sqlite) {
        // Tables and triggers are made in one transaction, so they become visible together.
        DbSession session = engine.session(Intent::write);
        for (const auto& statement : statements) session.execute(statement);
        for (const auto& trigger : sqlite_triggers(engine)) {
            remake_sqlite_trigger(session, trigger.trigger, trigger.create);
        }
        session.commit();
    } else {
        // The tables come first, because the apply trigger is bound to the changes table.
        for (const auto& statement : statements) run_one(engine, statement);
        // Emptied for the second round, which collects functions and triggers; otherwise the table
        // statements would run again.
        statements.clear();
        // A function is replaced only when its body differs (no table lock); a trigger is
        // made only when missing, since making one locks its table against writers.
        for (const auto& trigger : postgres_triggers(engine)) {
            DbSession session = engine.session();
            // A function is queued before the triggers that call it, as PostgreSQL refuses a
            // trigger whose function does not exist.
            if (postgres_function_differs(session, trigger.function, trigger.function_body))
                statements.push_back(trigger.create);
            for (std::size_t i = 0; i < trigger.binds.size(); ++i) {
                if (!postgres_trigger_bound(session, trigger.bind_names[i], trigger.table))
                    statements.push_back(trigger.binds[i]);
            }
        }
        for (const auto& statement : statements) run_one(engine, statement);
    }
    // Comes last, when the triggers are in place: records stored before them were not counted by
    // anything.
    repair_record_counts(engine);
}

// Returns the number of corrected values, not of owners: an owner with wrong quotes and wrong
// invoices adds 2. Each count is checked by itself, and only the columns that differ for some user
// are computed again under the lock.
std::int64_t repair_record_counts(Engine& engine) {
    // The check reads only: a start that finds the counts right changes and locks nothing.
    std::vector<const CountedTable*> differing;
    {
        DbSession session = engine.session();
        for (const auto& t : counted_tables()) {
            // "u.id" refers to the alias u that the check gives the users' table.
            const auto row =
                session.query_one(any_count_differs_sql(engine.table(COUNTS), users_table(engine),
                                                        t.column, real_count(engine, t, "u.id")));
            // The pointer leads into the static list, so it outlives the loop.
            if (row && row->flag(0).value_or(false)) differing.push_back(&t);
        }
    }
    if (differing.empty()) return 0;
    const bool postgres = engine.dialect() == Dialect::postgresql;
    // Each attempt opens a new session and thus a new transaction. With a timeout of 5 seconds for
    // the lock, five attempts wait about 25 seconds before the error is passed on.
    for (int attempt = 1;; ++attempt) {
        try {
            DbSession session = engine.session(Intent::write);
            if (postgres) {
                // Holds back the commits that would add their changes meanwhile; those
                // committed before it are in the statements' snapshots below.
                session.execute(COUNT_REPAIR_LOCK_TIMEOUT);
                session.execute(lock_counts_sql(engine.table(COUNTS)));
            }
            // Must run before the corrections, since an UPDATE reaches only owners that already
            // have a row.
            session.execute(add_missing_count_rows_sql(engine.table(COUNTS), users_table(engine)));
            std::int64_t fixed = 0;
            for (const CountedTable* t : differing) {
                // The UPDATE gives its table no alias, so the subquery names the owner's column by
                // the full table name.
                const std::string real = real_count(engine, *t, engine.table(COUNTS) + ".owner_id");
                fixed += session.execute(set_real_count_sql(engine.table(COUNTS), t->column, real));
            }
            session.commit();
            return fixed;
        } catch (const DbError& error) {
            // 55P03: the lock was not had in time (a long commit of another process).
            if (!postgres || error.sqlstate() != "55P03" || attempt >= 5) throw;
        }
    }
}

// The text still contains the placeholder, so the caller has to bind the owner under that name.
std::string kept_count_sql(Engine& engine, KeptList list, std::string_view placeholder) {
    return kept_count_expression_sql(engine.table(COUNTS), changes_table(engine),
                                     counted(list).column, placeholder);
}

// One row of the counts, joined with this transaction's own changes on PostgreSQL.
OwnerCounts owner_counts(DbSession& session, RecordId owner) {
    // Needed only as the place for the whole row, which this caller drops.
    SqlRow row;
    return owner_counts_with(session, owner, "", {}, row);
}

// The further columns are read by the caller from `row`, starting at position 6 behind the counts.
// `more_values` binds their placeholders; the name "owner" is bound here and can be used by them
// too.
OwnerCounts owner_counts_with(DbSession& session, RecordId owner, std::string_view more_columns,
                              NamedValues more_values, SqlRow& row) {
    Engine& engine = session.engine();
    const std::string sql = owner_counts_sql(engine.table(COUNTS), changes_table(engine),
                                             count_columns(), more_columns);
    NamedValues values = std::move(more_values);
    values.add("owner", owner);
    auto found = session.query_one(sql, values);
    // Happens when an owner has no counts row and neither changes nor further columns were asked
    // for. The caller's row is reset so that no values of an earlier query remain in it.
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

// Reads a single count; the placeholder name given to kept_count_sql and the bound name must be
// the same.
std::int64_t owner_count(DbSession& session, RecordId owner, KeptList list) {
    const auto row = session.query_one(
        select_value_sql(kept_count_sql(session.engine(), list, "owner")), {{"owner", owner}});
    return row ? row->integer(0).value_or(0) : 0;
}

// Counts with the condition that the repair uses, so its result is what the kept count should
// equal. The work grows with the owner's records, unlike owner_count, which looks up a stored
// number.
std::int64_t counted_records(DbSession& session, RecordId owner, KeptList list) {
    const auto row =
        session.query_one(select_value_sql(real_count(session.engine(), counted(list), ":owner")),
                          {{"owner", owner}});
    return row ? row->integer(0).value_or(0) : 0;
}

}  // namespace zelmo::core
