#include "app/core/records/record_versions.h"

#include <map>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "app/core/db/bound_list.h"
#include "app/core/db/catalogue_queries.h"
#include "app/core/db/schema.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/records/field_table.h"

namespace zelmo::core {
namespace {

// A table whose rows a history snapshot reads. Curve points name no owner: theirs is
// the parameter's (found among the parameter versions once the parameter is gone).
struct VersionedTable {
    const TableDef* def;
    bool owner_through_parameter = false;
};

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

constexpr std::string_view CHANGE_NUMBERS = "zavovez_change_numbers";
constexpr std::string_view HISTORY_CHANGE_NUMBERS = "zavovez_history_change_numbers";

std::string versions_of(std::string_view table) { return std::string(table) + "_versions"; }

// The statements on the version store's tables; {numbers}, {history_numbers}, {versions},
// {live} and {histories} are table names from the declarations, {columns} and
// {version_columns} their column lists, {live_filter} and {version_filter} clauses of the
// caller's code with bound values.
constexpr std::string_view ROWS_AT =
    "SELECT {columns} FROM {live} WHERE {live_filter} AND id NOT IN (SELECT id FROM {versions} "
    "WHERE version_owner = :owner AND valid_to >= :number) UNION ALL SELECT {version_columns} "
    "FROM {versions} v WHERE v.version_owner = :owner AND v.valid_to >= :number AND NOT "
    "v.row_absent"
    "{version_filter} AND v.version_id = (SELECT MIN(w.version_id) FROM {versions} w WHERE w.id "
    "= v.id AND w.version_owner = :owner AND w.valid_to >= :number) ORDER BY id";
constexpr std::string_view NEXT_CHANGE_NUMBER =
    "INSERT INTO {numbers} AS n (owner_id, change_number) VALUES (:owner, 1) ON CONFLICT "
    "(owner_id) DO UPDATE SET change_number = n.change_number + 1 RETURNING change_number";
constexpr std::string_view CHANGED_IDS_SINCE =
    "SELECT DISTINCT id FROM {versions} WHERE version_owner = :owner AND valid_to >= :number "
    "ORDER BY id";
// The first version kept at or after the number is the row as it stood then.
constexpr std::string_view CHANGED_ROWS_AT =
    "SELECT {version_columns} FROM {versions} v WHERE v.version_owner = :owner AND v.valid_to >= "
    ":number AND NOT v.row_absent AND v.version_id = (SELECT MIN(w.version_id) FROM {versions} w "
    "WHERE w.id = v.id AND w.version_owner = :owner AND w.valid_to >= :number) ORDER BY v.id";
constexpr std::string_view HISTORY_CHANGE_NUMBER =
    "SELECT change_number FROM {history_numbers} WHERE history_id = :id AND owner_id = :owner";
constexpr std::string_view RECORD_HISTORY_CHANGE_NUMBER =
    "INSERT INTO {history_numbers} (history_id, owner_id, change_number) VALUES (:id, :owner, "
    ":number)";
constexpr std::string_view DROP_CHANGE_NUMBERS_OF_GONE_ENTRIES =
    "DELETE FROM {history_numbers} WHERE owner_id = :owner AND history_id NOT IN (SELECT id FROM "
    "{histories} WHERE owner_id = :owner)";
constexpr std::string_view OLDEST_CHANGE_NUMBER =
    "SELECT MIN(change_number) FROM {history_numbers} WHERE owner_id = :owner";
constexpr std::string_view DROP_VERSIONS_BEFORE =
    "DELETE FROM {versions} WHERE version_owner = :owner AND valid_to < :number";

constexpr std::string_view DROP_VERSIONS = "DELETE FROM {versions} WHERE version_owner = :owner";

// A version's column: the table's type, but a plain integer for the record's id (many
// versions share it, and none is numbered by the database).
std::string type_sql(ColumnDef c, Dialect dialect) {
    c.primary_key = false;
    return column_type_sql(c, dialect);
}

// The row's columns as they are, prefixed ("OLD.", "v." or none).
std::string column_list(const TableDef& def, std::string_view prefix = {}) {
    std::string out;
    for (const auto& c : def.columns) {
        if (!out.empty()) out += ", ";
        out += std::string(prefix) + std::string(c.name);
    }
    return out;
}

// A statement above with the tables of the owner's change numbers.
std::string numbers_statement(Engine& engine, std::string_view text) {
    return fmt::format(fmt::runtime(text), fmt::arg("numbers", engine.table(CHANGE_NUMBERS)),
                       fmt::arg("history_numbers", engine.table(HISTORY_CHANGE_NUMBERS)),
                       fmt::arg("histories", engine.table(record_table<PricingHistory>().name)));
}

// A statement above on one table's versions.
std::string versions_statement(Engine& engine, std::string_view text, const TableDef& def) {
    return fmt::format(fmt::runtime(text),
                       fmt::arg("versions", engine.table(versions_of(def.name))),
                       fmt::arg("version_columns", column_list(def, "v.")));
}

// The owner of the row `row` ("OLD" or "NEW") as an SQL expression.
std::string owner_sql(Engine& engine, const VersionedTable& t, std::string_view row) {
    if (!t.owner_through_parameter) return std::string(row) + ".owner_id";
    const std::string parameters = engine.table(record_table<CalculationParameter>().name);
    const std::string parameter_versions =
        engine.table(versions_of(record_table<CalculationParameter>().name));
    return "COALESCE((SELECT p.owner_id FROM " + parameters +
           " p WHERE p.id = " + std::string(row) +
           ".parameter_id), (SELECT pv.version_owner FROM " + parameter_versions +
           " pv WHERE pv.id = " + std::string(row) +
           ".parameter_id ORDER BY pv.version_id DESC LIMIT 1))";
}

std::vector<std::string> version_table_statements(Engine& engine, const TableDef& def) {
    const Dialect dialect = engine.dialect();
    const std::string name = versions_of(def.name);
    const std::string table = engine.table(name);
    std::string sql = "CREATE TABLE IF NOT EXISTS " + table + " (\n\tversion_id " +
                      std::string(dialect == Dialect::postgresql ? "SERIAL" : "INTEGER") +
                      " NOT NULL PRIMARY KEY,\n\tversion_owner INTEGER NOT NULL,\n"
                      "\tvalid_to INTEGER NOT NULL,\n\trow_absent BOOLEAN NOT NULL";
    for (const auto& c : def.columns)
        sql += ",\n\t" + std::string(c.name) + " " + type_sql(c, dialect);
    sql += "\n)";
    return {sql,
            "CREATE INDEX IF NOT EXISTS ix_" + name + "_owner ON " + table +
                " (version_owner, valid_to)",
            "CREATE INDEX IF NOT EXISTS ix_" + name + "_record ON " + table + " (id, valid_to)"};
}

// The keeping of a row's version, one statement per dialect. The braces are filled in from
// the table's declaration ({columns}: its columns, {values}: the same of the row), never
// from a request. SQLite: one trigger per event, after the change; the version is kept
// only when the owner has a change number and no version of this record is kept at it
// yet. SQLite keeps the statement's text as it stands, so a changed template is found.
constexpr std::string_view SQLITE_KEEP_VERSION =
    "CREATE TRIGGER {trigger} AFTER {event} ON {table} FOR EACH ROW BEGIN INSERT INTO "
    "{versions} (version_owner, valid_to, row_absent, {columns}) SELECT n.owner_id, "
    "n.change_number, {absent}, {values} FROM {numbers} n WHERE n.owner_id = {owner} AND NOT "
    "EXISTS (SELECT 1 FROM {versions} v WHERE v.id = {row}.id AND v.valid_to = "
    "n.change_number); END";

// PostgreSQL: one function and one row trigger per table, before the change, so a
// parameter's version is kept before its points go with it (ON DELETE CASCADE).
// The body holds no colon: the statement passes the placeholder rewriting unchanged.
constexpr std::string_view POSTGRES_KEEP_VERSION_BODY =
    "DECLARE row_owner INTEGER; row_number INTEGER;\n"
    "BEGIN\n"
    "IF TG_OP = 'INSERT' THEN row_owner = {new_owner}; ELSE row_owner = {old_owner}; END IF;\n"
    "SELECT change_number INTO row_number FROM {numbers} WHERE owner_id = row_owner;\n"
    "IF row_number IS NOT NULL THEN\n"
    "  IF TG_OP = 'INSERT' THEN\n"
    "    IF NOT EXISTS (SELECT 1 FROM {versions} v WHERE v.id = NEW.id AND v.valid_to = "
    "row_number) THEN\n"
    "      INSERT INTO {versions} (version_owner, valid_to, row_absent, id) VALUES (row_owner, "
    "row_number, TRUE, NEW.id);\n"
    "    END IF;\n"
    "  ELSIF NOT EXISTS (SELECT 1 FROM {versions} v WHERE v.id = OLD.id AND v.valid_to = "
    "row_number) THEN\n"
    "    INSERT INTO {versions} (version_owner, valid_to, row_absent, {columns}) VALUES "
    "(row_owner, row_number, FALSE, {values});\n"
    "  END IF;\n"
    "END IF;\n"
    "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF;\n"
    "RETURN NEW;\n"
    "END";
constexpr std::string_view POSTGRES_KEEP_VERSION_TRIGGER =
    "CREATE OR REPLACE TRIGGER {trigger} BEFORE INSERT OR UPDATE OR DELETE ON {table} FOR EACH "
    "ROW EXECUTE FUNCTION {function}()";

// A function of the trigger language from its body (the tag ends the body's quoting).
std::string postgres_function_sql(const std::string& function, std::string_view tag,
                                  const std::string& body) {
    return "CREATE OR REPLACE FUNCTION " + function + "() RETURNS trigger LANGUAGE plpgsql AS $" +
           std::string(tag) + "$\n" + body + "\n$" + std::string(tag) + "$";
}

// One trigger of the version store: how it is made, and for PostgreSQL its function's
// body as the catalogue keeps it, so that a start replaces only what changed.
struct TriggerStatements {
    std::string trigger = {};  // its name
    std::string_view table = {};
    std::string function = {};       // PostgreSQL: the function's qualified name
    std::string function_body = {};  // PostgreSQL
    std::string create = {};         // SQLite: the trigger; PostgreSQL: the function
    std::string bind = {};           // PostgreSQL: the trigger that calls the function
};

std::vector<TriggerStatements> sqlite_trigger_statements(Engine& engine, const VersionedTable& t) {
    const TableDef& def = *t.def;
    std::vector<TriggerStatements> out;
    for (const auto& [event, row, absent] :
         {std::tuple{"INSERT", "NEW", true}, {"UPDATE", "OLD", false}, {"DELETE", "OLD", false}}) {
        const std::string trigger = std::string(def.name) + "_keep_" + event;
        const std::string prefix = std::string(row) + ".";
        TriggerStatements statements{.trigger = trigger, .table = def.name};
        statements.create =
            fmt::format(fmt::runtime(SQLITE_KEEP_VERSION), fmt::arg("trigger", trigger),
                        fmt::arg("event", event), fmt::arg("table", engine.table(def.name)),
                        fmt::arg("versions", engine.table(versions_of(def.name))),
                        fmt::arg("columns", absent ? std::string("id") : column_list(def)),
                        fmt::arg("absent", absent ? "TRUE" : "FALSE"),
                        fmt::arg("values", absent ? prefix + "id" : column_list(def, prefix)),
                        fmt::arg("numbers", engine.table(CHANGE_NUMBERS)),
                        fmt::arg("owner", owner_sql(engine, t, row)), fmt::arg("row", row));
        out.push_back(std::move(statements));
    }
    return out;
}

std::vector<TriggerStatements> postgres_trigger_statements(Engine& engine,
                                                           const VersionedTable& t) {
    const TableDef& def = *t.def;
    TriggerStatements statements{.trigger = std::string(def.name) + "_keep_version",
                                 .table = def.name,
                                 .function = engine.table(std::string(def.name) + "_keep_version")};
    statements.function_body = fmt::format(
        fmt::runtime(POSTGRES_KEEP_VERSION_BODY),
        fmt::arg("new_owner", owner_sql(engine, t, "NEW")),
        fmt::arg("old_owner", owner_sql(engine, t, "OLD")),
        fmt::arg("numbers", engine.table(CHANGE_NUMBERS)),
        fmt::arg("versions", engine.table(versions_of(def.name))),
        fmt::arg("columns", column_list(def)), fmt::arg("values", column_list(def, "OLD.")));
    statements.create =
        postgres_function_sql(statements.function, "keep", statements.function_body);
    statements.bind = fmt::format(
        fmt::runtime(POSTGRES_KEEP_VERSION_TRIGGER), fmt::arg("trigger", statements.trigger),
        fmt::arg("table", engine.table(def.name)), fmt::arg("function", statements.function));
    return {std::move(statements)};
}

// A deleted owner takes its versions and change numbers along; it runs before the
// owner's records go (PostgreSQL cascades), so those keep no versions either.
TriggerStatements owner_deletion_statements(Engine& engine) {
    const std::string users = engine.table(record_table<User>().name);
    std::string deletes = "DELETE FROM " + engine.table(CHANGE_NUMBERS) +
                          " WHERE owner_id = OLD.id; DELETE FROM " +
                          engine.table(HISTORY_CHANGE_NUMBERS) + " WHERE owner_id = OLD.id;";
    for (const auto& t : versioned_tables())
        deletes += " DELETE FROM " + engine.table(versions_of(t.def->name)) +
                   " WHERE version_owner = OLD.id;";
    TriggerStatements statements{.trigger = "zavovez_users_drop_versions",
                                 .table = record_table<User>().name};
    if (engine.dialect() == Dialect::sqlite) {
        statements.create = "CREATE TRIGGER zavovez_users_drop_versions BEFORE DELETE ON " + users +
                            " FOR EACH ROW BEGIN " + deletes + " END";
        return statements;
    }
    statements.function = engine.table("zavovez_users_drop_versions");
    statements.function_body = "BEGIN\n" + deletes + "\nRETURN OLD;\nEND";
    statements.create =
        postgres_function_sql(statements.function, "drop", statements.function_body);
    statements.bind = "CREATE OR REPLACE TRIGGER zavovez_users_drop_versions BEFORE DELETE ON " +
                      users + " FOR EACH ROW EXECUTE FUNCTION " + statements.function + "()";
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
    const std::string sql = fmt::format(
        fmt::runtime(ROWS_AT), fmt::arg("columns", column_list(def)),
        fmt::arg("live", engine.table(def.name)), fmt::arg("live_filter", live_filter),
        fmt::arg("versions", engine.table(versions_of(def.name))),
        fmt::arg("version_columns", column_list(def, "v.")),
        fmt::arg("version_filter", version_filter.empty() ? "" : " AND " + version_filter));
    values.add("owner", owner);
    values.add("number", number);
    std::vector<R> out;
    for (const auto& row : session.query(sql, values)) out.push_back(table.read(row));
    return out;
}

template <class R>
std::vector<R> owned_rows_at(DbSession& session, RecordId owner, std::int64_t number) {
    return rows_at<R>(session, owner, number, "owner_id = :live_owner", "",
                      {{"live_owner", owner}});
}

// The children of the parents at `number`, by parent id in batches, as load_children
// gives them today: in id order, only for the listed parents.
template <class Parent, class Child>
void children_at(DbSession& session, RecordId owner, std::int64_t number,
                 std::vector<Parent>& parents, std::string_view parent_column,
                 std::vector<Child> Parent::*list, RecordId Child::*parent_member) {
    std::map<RecordId, Parent*> by_id;
    std::vector<RecordId> ids;
    for (auto& parent : parents) {
        by_id[parent.id] = &parent;
        ids.push_back(parent.id);
    }
    constexpr std::size_t batch = 400;
    for (std::size_t start = 0; start < ids.size(); start += batch) {
        // Two lists of this size in one statement stay below SQLite's 999 bound values.
        const auto part =
            std::span<const RecordId>(ids).subspan(start, std::min(ids.size() - start, batch));
        NamedValues values;
        const std::string listed = bound_list("p", part, values);
        const std::string live = std::string(parent_column) + " IN (" + listed + ")";
        const std::string versioned = "v." + std::string(parent_column) + " IN (" + listed + ")";
        for (auto& child :
             rows_at<Child>(session, owner, number, live, versioned, std::move(values))) {
            auto it = by_id.find(child.*parent_member);
            if (it != by_id.end()) (it->second->*list).push_back(std::move(child));
        }
    }
    for (auto& parent : parents)
        std::sort((parent.*list).begin(), (parent.*list).end(),
                  [](const Child& a, const Child& b) { return a.id < b.id; });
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

}  // namespace

const std::vector<std::string>& record_version_tables() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out{std::string(CHANGE_NUMBERS),
                                     std::string(HISTORY_CHANGE_NUMBERS)};
        for (const auto& t : versioned_tables()) out.push_back(versions_of(t.def->name));
        return out;
    }();
    return names;
}

void ensure_record_versions(Engine& engine) {
    const Dialect dialect = engine.dialect();
    std::vector<std::string> statements;
    {
        DbSession session = engine.session();
        auto add_table = [&](std::string_view name, std::vector<std::string> table) {
            if (table_exists(session, name)) return;
            for (auto& statement : table) statements.push_back(std::move(statement));
        };
        add_table(CHANGE_NUMBERS,
                  {"CREATE TABLE IF NOT EXISTS " + engine.table(CHANGE_NUMBERS) +
                   " (\n\towner_id INTEGER NOT NULL PRIMARY KEY,\n\tchange_number INTEGER NOT "
                   "NULL\n)"});
        add_table(
            HISTORY_CHANGE_NUMBERS,
            {"CREATE TABLE IF NOT EXISTS " + engine.table(HISTORY_CHANGE_NUMBERS) +
                 " (\n\thistory_id INTEGER NOT NULL PRIMARY KEY,\n\towner_id INTEGER NOT "
                 "NULL,\n\tchange_number INTEGER NOT NULL\n)",
             "CREATE INDEX IF NOT EXISTS ix_" + std::string(HISTORY_CHANGE_NUMBERS) + "_owner ON " +
                 engine.table(HISTORY_CHANGE_NUMBERS) + " (owner_id, change_number)"});
        for (const auto& t : versioned_tables())
            add_table(versions_of(t.def->name), version_table_statements(engine, *t.def));
    }
    std::vector<TriggerStatements> triggers;
    for (const auto& t : versioned_tables())
        for (auto& trigger : dialect == Dialect::postgresql ? postgres_trigger_statements(engine, t)
                                                            : sqlite_trigger_statements(engine, t))
            triggers.push_back(std::move(trigger));
    triggers.push_back(owner_deletion_statements(engine));

    if (dialect == Dialect::sqlite) {
        // One transaction. A trigger whose text differs from today's (made by an earlier
        // version) is made again; one that is as it should be is left alone.
        DbSession session = engine.session(Intent::write);
        for (const auto& statement : statements) session.execute(statement);
        for (const auto& trigger : triggers) {
            remake_sqlite_trigger(session, trigger.trigger, trigger.create);
        }
        session.commit();
        return;
    }
    // A function is replaced only when its body differs (no table lock); a trigger is made
    // only when missing, since making one locks its table against writers.
    for (const auto& trigger : triggers) {
        DbSession session = engine.session();
        const bool differs =
            postgres_function_differs(session, trigger.function, trigger.function_body);
        const bool bound =
            postgres_trigger_bound(session, trigger.trigger, engine.table(trigger.table));
        session.close();
        if (differs) statements.push_back(trigger.create);
        if (!bound) statements.push_back(trigger.bind);
    }
    for (const auto& statement : statements) run_one(engine, statement);
}

std::int64_t next_change_number(DbSession& session, RecordId owner) {
    const auto row = session.query_one(numbers_statement(session.engine(), NEXT_CHANGE_NUMBER),
                                       {{"owner", owner}});
    if (!row) throw std::runtime_error("Die Änderungsnummer wurde nicht vergeben.");
    return row->integer(0).value_or(0);
}

template <class R>
std::vector<R> owner_records_at(DbSession& session, RecordId owner, std::int64_t number) {
    auto records = owned_rows_at<R>(session, owner, number);
    if constexpr (std::is_same_v<R, CalculationParameter>)
        children_at(session, owner, number, records, "parameter_id", &CalculationParameter::points,
                    &CurvePoint::parameter_id);
    if constexpr (std::is_same_v<R, CalculationProduct>)
        children_at(session, owner, number, records, "product_id",
                    &CalculationProduct::parameter_links, &CalculationProductParameter::product_id);
    return records;
}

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
    for (const auto& row :
         session.query(versions_statement(session.engine(), CHANGED_IDS_SINCE, def),
                       {{"owner", owner}, {"number", number}}))
        changes.ids.push_back(row.integer(0).value_or(0));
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
    return row->integer(0);
}

void record_history_change_number(DbSession& session, RecordId owner, RecordId history_id,
                                  std::int64_t change_number) {
    session.execute(numbers_statement(session.engine(), RECORD_HISTORY_CHANGE_NUMBER),
                    {{"id", history_id}, {"owner", owner}, {"number", change_number}});
}

std::int64_t prune_record_versions(DbSession& session, RecordId owner) {
    Engine& engine = session.engine();
    session.execute(numbers_statement(engine, DROP_CHANGE_NUMBERS_OF_GONE_ENTRIES),
                    {{"owner", owner}});
    const auto oldest =
        session.query_one(numbers_statement(engine, OLDEST_CHANGE_NUMBER), {{"owner", owner}});
    const std::optional<std::int64_t> needed = oldest ? oldest->integer(0) : std::nullopt;
    std::int64_t removed = 0;
    for (const auto& t : versioned_tables()) {
        removed += needed
                       ? session.execute(versions_statement(engine, DROP_VERSIONS_BEFORE, *t.def),
                                         {{"owner", owner}, {"number", *needed}})
                       : session.execute(versions_statement(engine, DROP_VERSIONS, *t.def),
                                         {{"owner", owner}});
    }
    return removed;
}

}  // namespace zelmo::core
