/*
 * Keeps earlier states of an owner's records as row versions and rebuilds any numbered state from
 * them. ensure_record_versions has to run first, since it makes the version tables, the change
 * number tables and the triggers that fill them. A writer then takes a number from
 * next_change_number, changes rows while the triggers store what is replaced, and ties the number
 * to its history entry with record_history_change_number. owner_records_at and owner_changes_since
 * later read the state at such a number, and prune_record_versions removes what no entry reaches.
 * Table creation, triggers, owner deletion and pruning all walk the one list in versioned_tables,
 * so they cover the same tables.
 */
#include "app/core/records/record_versions.h"

#include <map>
#include <string>

#include <fmt/format.h>

#include "app/core/db/bound_list.h"
#include "app/core/db/catalogue_queries.h"
#include "app/core/db/schema.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/trigger_function_queries.h"
#include "app/core/records/field_table.h"
#include "app/core/records/record_version_queries.h"

namespace zelmo::core {
namespace {

// A table whose rows a history snapshot reads. Curve points name no owner: theirs is
// the parameter's (found among the parameter versions once the parameter is gone).
struct VersionedTable {
    const TableDef* def;
    // When true, the table has no owner_id of its own and owner_sql builds a lookup through the
    // parameter instead of naming that column.
    bool owner_through_parameter = false;
};

// A table added here gets its version table and triggers at the next start, and is then also
// covered by owner deletion and pruning. The entries hold pointers to the table definitions, so
// those must live as long as this static list. The order is also the creation order that
// record_version_tables reports.
const std::vector<VersionedTable>& versioned_tables() {
    static const std::vector<VersionedTable> tables = {
        {&record_table<CalculationCategory>()},
        {&record_table<CalculationSubcategory>()},
        {&record_table<CalculationParameter>()},
        {&record_table<CurvePoint>(), true},
        {&record_table<CalculationProduct>()},
        {&record_table<CalculationProductParameter>()},
        {&record_table<Customer>()},
        {&record_table<Quote>()},
        {&record_table<DeliveryNote>()},
        {&record_table<Invoice>()},
        {&record_table<WorkOrder>()},
        {&record_table<DocumentPreset>()},
        {&record_table<TextTemplate>()},
        {&record_table<PdfSettings>()},
    };
    return tables;
}

// Bare names, as table_exists takes them; inside a statement they go through engine.table first.
constexpr std::string_view CHANGE_NUMBERS = "zavovez_change_numbers";
constexpr std::string_view HISTORY_CHANGE_NUMBERS = "zavovez_history_change_numbers";

// Gives the bare name too, so callers wrap it in engine.table before it enters a statement.
std::string versions_of(std::string_view table) { return std::string(table) + "_versions"; }

// A statement of the version queries with the tables of the owner's change numbers.
std::string numbers_statement(Engine& engine, std::string_view text) {
    // The templates are chosen at run time, hence fmt::runtime, which moves a format error from
    // compile time to the call. A template may use just some of the three names, because fmt
    // ignores named arguments that the text does not mention. Only table names are formatted in;
    // owner, id and number stay bound values.
    return fmt::format(fmt::runtime(text), fmt::arg("numbers", engine.table(CHANGE_NUMBERS)),
                       fmt::arg("history_numbers", engine.table(HISTORY_CHANGE_NUMBERS)),
                       fmt::arg("histories", engine.table(record_table<PricingHistory>().name)));
}

// A statement of the version queries on one table's versions.
std::string versions_statement(Engine& engine, std::string_view text, const TableDef& def) {
    // The columns carry the prefix "v.", so a template that uses {version_columns} has to give the
    // versions table the alias v.
    return fmt::format(fmt::runtime(text),
                       fmt::arg("versions", engine.table(versions_of(def.name))),
                       fmt::arg("version_columns", version_column_list(def, "v.")));
}

// The owner of the row `row` ("OLD" or "NEW") as an SQL expression.
std::string owner_sql(Engine& engine, const VersionedTable& t, std::string_view row) {
    // For an ordinary table "OLD" becomes OLD.owner_id. A curve point needs both the live
    // parameters and their versions, because when a parameter is deleted together with its points
    // the live row may already be gone as the point's trigger fires.
    if (!t.owner_through_parameter) return std::string(row) + ".owner_id";
    return owner_through_parameter_sql(
        engine.table(record_table<CalculationParameter>().name),
        engine.table(versions_of(record_table<CalculationParameter>().name)), row);
}

// One trigger of the version store: how it is made, and for PostgreSQL its function's
// body as the catalogue keeps it, so that a start replaces only what changed.
struct TriggerStatements {
    std::string trigger = {};  // its name
    std::string_view table = {};
    std::string function = {};       // PostgreSQL: the function's qualified name
    std::string function_body = {};  // PostgreSQL
    std::string create = {};         // SQLite: the trigger; PostgreSQL: the function
    // Stays empty on SQLite, where `create` alone makes the whole trigger.
    std::string bind = {};           // PostgreSQL: the trigger that calls the function
};

// Makes one trigger per entry of SQLITE_KEEP_VERSION_EVENTS, named from the table, "_keep_" and
// the event. The names must stay stable, since remake_sqlite_trigger is given the name to compare
// an existing trigger with the new text.
std::vector<TriggerStatements> sqlite_trigger_statements(Engine& engine, const VersionedTable& t) {
    const TableDef& def = *t.def;
    std::vector<TriggerStatements> out;
    for (const auto& [event, row, absent] : SQLITE_KEEP_VERSION_EVENTS) {
        const std::string trigger = std::string(def.name) + "_keep_" + std::string(event);
        const std::string prefix = std::string(row) + ".";
        TriggerStatements statements{.trigger = trigger, .table = def.name};
        // `columns` and `values` must match position by position, so both come from the same
        // definition and differ only in the row prefix. When `absent` is set there is no earlier
        // state to copy: only the id is stored, with the flag TRUE, which marks that the row did
        // not exist before. With `row` as NEW that makes the column "id" and the value "NEW.id".
        statements.create = fmt::format(
            fmt::runtime(SQLITE_KEEP_VERSION), fmt::arg("trigger", trigger),
            fmt::arg("event", event), fmt::arg("table", engine.table(def.name)),
            fmt::arg("versions", engine.table(versions_of(def.name))),
            fmt::arg("columns", absent ? std::string("id") : version_column_list(def)),
            fmt::arg("absent", absent ? "TRUE" : "FALSE"),
            fmt::arg("values", absent ? prefix + "id" : version_column_list(def, prefix)),
            fmt::arg("numbers", engine.table(CHANGE_NUMBERS)),
            fmt::arg("owner", owner_sql(engine, t, row)), fmt::arg("row", row));
        out.push_back(std::move(statements));
    }
    return out;
}

// Unlike SQLite, one function and one trigger serve a table for all its events. The result is
// still a vector, so that ensure_record_versions can treat both dialects alike.
std::vector<TriggerStatements> postgres_trigger_statements(Engine& engine,
                                                           const VersionedTable& t) {
    const TableDef& def = *t.def;
    TriggerStatements statements{.trigger = std::string(def.name) + "_keep_version",
                                 .table = def.name,
                                 .function = engine.table(std::string(def.name) + "_keep_version")};
    // One body covers all events, so it receives the owner expression for both NEW and OLD. The
    // stored values are read from OLD because a version holds the state being replaced. The body
    // is kept apart from `create` so that it can be compared with the one in the catalogue.
    statements.function_body =
        fmt::format(fmt::runtime(POSTGRES_KEEP_VERSION_BODY),
                    fmt::arg("new_owner", owner_sql(engine, t, "NEW")),
                    fmt::arg("old_owner", owner_sql(engine, t, "OLD")),
                    fmt::arg("numbers", engine.table(CHANGE_NUMBERS)),
                    fmt::arg("versions", engine.table(versions_of(def.name))),
                    fmt::arg("columns", version_column_list(def)),
                    fmt::arg("values", version_column_list(def, "OLD.")));
    statements.create =
        create_trigger_function_sql(statements.function, "keep", statements.function_body);
    statements.bind = fmt::format(
        fmt::runtime(POSTGRES_KEEP_VERSION_TRIGGER), fmt::arg("trigger", statements.trigger),
        fmt::arg("table", engine.table(def.name)), fmt::arg("function", statements.function));
    return {std::move(statements)};
}

// A deleted owner takes its versions and change numbers along; it runs before the
// owner's records go (PostgreSQL cascades), so those keep no versions either.
TriggerStatements owner_deletion_statements(Engine& engine) {
    // The trigger sits on the users table but deletes from both number tables and from every
    // version table in versioned_tables, so it must be rebuilt whenever that list grows. The
    // comparison at start does this, as the longer delete list changes the trigger's text.
    const std::string users = engine.table(record_table<User>().name);
    std::vector<std::string> versions;
    for (const auto& t : versioned_tables())
        versions.push_back(engine.table(versions_of(t.def->name)));
    const std::string deletes = owner_version_deletes_sql(
        engine.table(CHANGE_NUMBERS), engine.table(HISTORY_CHANGE_NUMBERS), versions);
    TriggerStatements statements{.trigger = std::string(OWNER_DELETION_TRIGGER),
                                 .table = record_table<User>().name};
    if (engine.dialect() == Dialect::sqlite) {
        statements.create = create_sqlite_owner_deletion_trigger_sql(users, deletes);
        return statements;
    }
    statements.function = engine.table(OWNER_DELETION_TRIGGER);
    statements.function_body = postgres_owner_deletion_body(deletes);
    statements.create =
        create_trigger_function_sql(statements.function, "drop", statements.function_body);
    statements.bind = create_postgres_owner_deletion_trigger_sql(users, statements.function);
    return statements;
}

// The rows of one table as they stood at `number`: the live rows that no version at
// or after it replaced, and for the others the first version kept at or after it
// (none when that version marks a row inserted later). `filter` narrows both sides.
template <class R>
std::vector<R> rows_at(DbSession& session, RecordId owner, std::int64_t number,
                       const std::string& live_filter, const std::string& version_filter,
                       NamedValues values) {
    const auto& table = fields::field_table<R>();
    const TableDef& def = table.def();
    Engine& engine = session.engine();
    // Suppose a row has versions kept at 5 and 9. Its state at 5 is the first version, its state
    // at 7 is the one kept at 9, and its state at 10 is the live row. The two filters are separate
    // texts because the live table and the versions are addressed differently; an empty version
    // filter adds nothing to the statement.
    const std::string sql = fmt::format(
        fmt::runtime(ROWS_AT), fmt::arg("columns", version_column_list(def)),
        fmt::arg("live", engine.table(def.name)), fmt::arg("live_filter", live_filter),
        fmt::arg("versions", engine.table(versions_of(def.name))),
        fmt::arg("version_columns", version_column_list(def, "v.")),
        fmt::arg("version_filter", version_filter.empty()
                                       ? std::string()
                                       : fmt::format(fmt::runtime(AND_VERSION_FILTER),
                                                     fmt::arg("filter", version_filter))));
    // These two names are taken here, so a caller's filter must bind its values under others, as
    // owned_rows_at does with live_owner. `values` is the function's own object, so the additions
    // do not reach the caller.
    values.add("owner", owner);
    values.add("number", number);
    std::vector<R> out;
    // Both column lists come from the same table definition, so a live row and a kept version
    // decode through the same table.read.
    for (const auto& row : session.query(sql, values)) out.push_back(table.read(row));
    return out;
}

template <class R>
std::vector<R> owned_rows_at(DbSession& session, RecordId owner, std::int64_t number) {
    // Only the live side needs a filter from here; the versions are matched by the owner and
    // number that rows_at binds itself.
    return rows_at<R>(session, owner, number, std::string(LIVE_OWNER_FILTER), "",
                      {{"live_owner", owner}});
}

// The children of the parents at `number`, by parent id in batches, as load_children
// gives them today: in id order, only for the listed parents.
template <class Parent, class Child>
void children_at(DbSession& session, RecordId owner, std::int64_t number,
                 std::vector<Parent>& parents, std::string_view parent_column,
                 std::vector<Child> Parent::*list, RecordId Child::*parent_member) {
    // The map points into `parents`, so that vector must not grow, shrink or be reordered until
    // the last child is placed.
    std::map<RecordId, Parent*> by_id;
    std::vector<RecordId> ids;
    for (auto& parent : parents) {
        by_id[parent.id] = &parent;
        ids.push_back(parent.id);
    }
    // Two lists of 400 plus the owner and the number make 802 values. For 950 parents the loop
    // runs three times, with 400, 400 and 150 ids; without parents it does not run and no query is
    // sent.
    constexpr std::size_t batch = 400;
    for (std::size_t start = 0; start < ids.size(); start += batch) {
        // Two lists of this size in one statement stay below SQLite's 999 bound values.
        const auto part =
            std::span<const RecordId>(ids).subspan(start, std::min(ids.size() - start, batch));
        // Made anew for each batch, because it is moved into rows_at at the end of the pass and
        // must not carry over the previous ids.
        NamedValues values;
        const std::string listed = bound_list("p", part, values);
        // The live filter names no owner. The children are limited through the listed parents,
        // which owner_records_at has already read for this owner.
        const std::string live =
            fmt::format(fmt::runtime(LIVE_PARENTS_FILTER), fmt::arg("parent", parent_column),
                        fmt::arg("listed", listed));
        const std::string versioned =
            fmt::format(fmt::runtime(VERSIONED_PARENTS_FILTER), fmt::arg("parent", parent_column),
                        fmt::arg("listed", listed));
        for (auto& child :
             rows_at<Child>(session, owner, number, live, versioned, std::move(values))) {
            // Children are appended, so this expects parents whose lists are still empty; a second
            // call on the same parents would double them. A child whose parent is not among them
            // is dropped.
            auto it = by_id.find(child.*parent_member);
            if (it != by_id.end()) (it->second->*list).push_back(std::move(child));
        }
    }
    // Live rows and kept versions arrive from one query and possibly several batches, so the id
    // order is set here and not taken from the order of arrival.
    for (auto& parent : parents)
        std::sort((parent.*list).begin(), (parent.*list).end(),
                  [](const Child& a, const Child& b) { return a.id < b.id; });
}

// One statement in its own transaction; on PostgreSQL a refusal for missing rights
// (SQLSTATE 42501, "must be owner") is passed over.
void run_one(Engine& engine, const std::string& statement) {
    // PostgreSQL refuses further work in a transaction after an error, which is why each statement
    // has its own: one refusal then does not stop those that follow. Other errors are thrown on
    // and end the start-up step.
    try {
        run_schema_statement(engine, statement);
    } catch (const DbError& error) {
        if (error.sqlstate() != "42501") throw;
    }
}

}  // namespace

// Built once on first use. The two number tables come before the version tables, in the same order
// in which ensure_record_versions creates them.
const std::vector<std::string>& record_version_tables() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out{std::string(CHANGE_NUMBERS),
                                     std::string(HISTORY_CHANGE_NUMBERS)};
        for (const auto& t : versioned_tables()) out.push_back(versions_of(t.def->name));
        return out;
    }();
    return names;
}

// First reads what exists and collects the missing statements, then runs them. The order in
// `statements` matters: tables come before the triggers and functions that write to them.
void ensure_record_versions(Engine& engine) {
    const Dialect dialect = engine.dialect();
    std::vector<std::string> statements;
    {
        // The inner block ends this reading session before the writing session for SQLite is
        // opened below.
        DbSession session = engine.session();
        auto add_table = [&](std::string_view name, std::vector<std::string> table) {
            // Only presence counts. A table that exists is left with the columns it has, whatever
            // the definition lists now.
            if (table_exists(session, name)) return;
            for (auto& statement : table) statements.push_back(std::move(statement));
        };
        add_table(CHANGE_NUMBERS, {create_change_numbers_table_sql(engine.table(CHANGE_NUMBERS))});
        add_table(HISTORY_CHANGE_NUMBERS,
                  history_change_numbers_table_statements(HISTORY_CHANGE_NUMBERS,
                                                          engine.table(HISTORY_CHANGE_NUMBERS)));
        for (const auto& t : versioned_tables()) {
            const std::string name = versions_of(t.def->name);
            add_table(name,
                      version_table_statements(*t.def, name, engine.table(name), engine.dialect()));
        }
    }
    std::vector<TriggerStatements> triggers;
    for (const auto& t : versioned_tables())
        for (auto& trigger : dialect == Dialect::postgresql ? postgres_trigger_statements(engine, t)
                                                            : sqlite_trigger_statements(engine, t))
            triggers.push_back(std::move(trigger));
    // Added after the triggers of the tables because it touches all version tables and both number
    // tables.
    triggers.push_back(owner_deletion_statements(engine));

    if (dialect == Dialect::sqlite) {
        // One transaction. A trigger whose text differs from today's (made by an earlier
        // version) is made again; one that is as it should be is left alone.
        DbSession session = engine.session(Intent::write);
        for (const auto& statement : statements) session.execute(statement);
        for (const auto& trigger : triggers) {
            remake_sqlite_trigger(session, trigger.trigger, trigger.create);
        }
        // SQLite can roll back schema changes, so a failure before this point leaves neither new
        // tables nor half of the triggers.
        session.commit();
        return;
    }
    // A function is replaced only when its body differs (no table lock); a trigger is made
    // only when missing, since making one locks its table against writers.
    for (const auto& trigger : triggers) {
        // Each check has its own short session, closed before any schema statement runs, so no
        // reading transaction is left open beside them.
        DbSession session = engine.session();
        const bool differs =
            postgres_function_differs(session, trigger.function, trigger.function_body);
        const bool bound =
            postgres_trigger_bound(session, trigger.trigger, engine.table(trigger.table));
        session.close();
        // The function goes in before the trigger that calls it. If only the body differs, just
        // the function is replaced and the existing trigger calls the new body; on a first start
        // both are added.
        if (differs) statements.push_back(trigger.create);
        if (!bound) statements.push_back(trigger.bind);
    }
    // There is no common transaction here. After an interrupted start the finished statements
    // remain, and the next start finds what is still missing through the same checks.
    for (const auto& statement : statements) run_one(engine, statement);
}

// Call this before changing the rows, in the same transaction. If it returns 7, the rows replaced
// from then on are kept under 7, and reading at 7 gives the state before the change.
std::int64_t next_change_number(DbSession& session, RecordId owner) {
    const auto row = session.query_one(numbers_statement(session.engine(), NEXT_CHANGE_NUMBER),
                                       {{"owner", owner}});
    // Without a number the history entry could not be tied to any state, so the caller's change
    // must not go on.
    if (!row) throw std::runtime_error("Die Änderungsnummer wurde nicht vergeben.");
    return row->integer(0).value_or(0);
}

template <class R>
std::vector<R> owner_records_at(DbSession& session, RecordId owner, std::int64_t number) {
    // if constexpr is needed below because the member pointers exist only in the two classes with
    // child rows; for any other class those calls would not compile. Parents and children are read
    // at the same number, so they fit together.
    auto records = owned_rows_at<R>(session, owner, number);
    if constexpr (std::is_same_v<R, CalculationParameter>)
        children_at(session, owner, number, records, "parameter_id", &CalculationParameter::points,
                    &CurvePoint::parameter_id);
    if constexpr (std::is_same_v<R, CalculationProduct>)
        children_at(session, owner, number, records, "product_id",
                    &CalculationProduct::parameter_links, &CalculationProductParameter::product_id);
    return records;
}

// The template's body is visible only in this file, so a class not listed here fails at link time.
// Curve points and product parameter links are not listed because they are loaded through their
// parents.
template std::vector<CalculationCategory> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<CalculationSubcategory> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<CalculationParameter> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<CalculationProduct> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<Customer> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<Quote> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<DeliveryNote> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<Invoice> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<WorkOrder> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<DocumentPreset> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<TextTemplate> owner_records_at(DbSession&, RecordId, std::int64_t);
template std::vector<PdfSettings> owner_records_at(DbSession&, RecordId, std::int64_t);

template <class R>
RecordChanges<R> owner_changes_since(DbSession& session, RecordId owner, std::int64_t number) {
    const auto& table = fields::field_table<R>();
    const TableDef& def = table.def();
    RecordChanges<R> changes;
    // Suppose record 4 was changed, 6 inserted and 9 deleted since the number. Then `ids` holds 4,
    // 6 and 9, while `at` holds only 4 and 9, since 6 had no state then. A caller must therefore
    // match the two lists by id, not by position.
    for (const auto& row :
         session.query(versions_statement(session.engine(), CHANGED_IDS_SINCE, def),
                       {{"owner", owner}, {"number", number}}))
        changes.ids.push_back(row.integer(0).value_or(0));
    // Without changed ids there are no earlier rows to fetch, so the second query is saved.
    if (changes.ids.empty()) return changes;
    const std::string sql = versions_statement(session.engine(), CHANGED_ROWS_AT, def);
    for (const auto& row : session.query(sql, {{"owner", owner}, {"number", number}}))
        changes.at.push_back(table.read(row));
    return changes;
}

template RecordChanges<Customer> owner_changes_since(DbSession&, RecordId, std::int64_t);
template RecordChanges<Quote> owner_changes_since(DbSession&, RecordId, std::int64_t);
template RecordChanges<DeliveryNote> owner_changes_since(DbSession&, RecordId, std::int64_t);
template RecordChanges<Invoice> owner_changes_since(DbSession&, RecordId, std::int64_t);
template RecordChanges<WorkOrder> owner_changes_since(DbSession&, RecordId, std::int64_t);
template RecordChanges<DocumentPreset> owner_changes_since(DbSession&, RecordId, std::int64_t);
template RecordChanges<TextTemplate> owner_changes_since(DbSession&, RecordId, std::int64_t);
template RecordChanges<PdfSettings> owner_changes_since(DbSession&, RecordId, std::int64_t);

std::optional<std::int64_t> history_change_number(DbSession& session, RecordId owner,
                                                  RecordId history_id) {
    const auto row = session.query_one(numbers_statement(session.engine(), HISTORY_CHANGE_NUMBER),
                                       {{"id", history_id}, {"owner", owner}});
    if (!row) return std::nullopt;
    // The column itself may be null, so none can mean either that no row was found or that the row
    // has no number.
    return row->integer(0);
}

void record_history_change_number(DbSession& session, RecordId owner, RecordId history_id,
                                  std::int64_t change_number) {
    // The number should be the one next_change_number gave for this entry. Writing it in the same
    // transaction lets the entry, its number and the kept versions commit or vanish together.
    session.execute(numbers_statement(session.engine(), RECORD_HISTORY_CHANGE_NUMBER),
                    {{"id", history_id}, {"owner", owner}, {"number", change_number}});
}

void without_kept_versions(DbSession& session, const std::function<void()>& change) {
    // A role that could not make the version store keeps no versions anyway.
    if (!table_exists(session, CHANGE_NUMBERS)) return change();
    // Holds owner and number for every row set aside, not for a single owner. The list lives only
    // in memory while `change` runs.
    std::vector<std::pair<std::int64_t, std::int64_t>> numbers;
    for (const auto& row :
         session.query(numbers_statement(session.engine(), SET_CHANGE_NUMBERS_ASIDE)))
        numbers.emplace_back(row.integer(0).value_or(0), row.integer(1).value_or(0));
    // If this throws, the numbers are not put back below, so the caller has to roll the
    // transaction back to regain them.
    change();
    const std::string put_back = numbers_statement(session.engine(), PUT_CHANGE_NUMBER_BACK);
    for (const auto& [owner, number] : numbers)
        session.execute(put_back, {{"owner", owner}, {"number", number}});
}

std::int64_t prune_record_versions(DbSession& session, RecordId owner) {
    Engine& engine = session.engine();
    // Has to come first: the number of an entry that is gone would otherwise count as the oldest
    // and hold back versions nobody can reach.
    session.execute(numbers_statement(engine, DROP_CHANGE_NUMBERS_OF_GONE_ENTRIES),
                    {{"owner", owner}});
    const auto oldest =
        session.query_one(numbers_statement(engine, OLDEST_CHANGE_NUMBER), {{"owner", owner}});
    // None when the query gives no row and also when it gives a null, so both mean that no entry
    // needs a version.
    const std::optional<std::int64_t> needed = oldest ? oldest->integer(0) : std::nullopt;
    std::int64_t removed = 0;
    for (const auto& t : versioned_tables()) {
        // With entries at 3 and 7, and the one at 3 gone, the oldest is 7: versions under 3 to 6
        // go, since the state at 7 reads only versions from 7 on. With no entry left, all of the
        // owner's versions go.
        removed += needed
                       ? session.execute(versions_statement(engine, DROP_VERSIONS_BEFORE, *t.def),
                                         {{"owner", owner}, {"number", *needed}})
                       : session.execute(versions_statement(engine, DROP_VERSIONS, *t.def),
                                         {{"owner", owner}});
    }
    // Counts removed versions over all tables; the change numbers deleted at the start are not
    // included.
    return removed;
}

}  // namespace zelmo::core
