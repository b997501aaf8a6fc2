/*
 * Turns table declarations into CREATE TABLE, CREATE INDEX and select-list text for SQLite or
 * PostgreSQL, and creates the tables that are missing. create_all_tables first gathers the
 * statements of absent tables in one session and then runs them, on SQLite in a single write
 * transaction, on PostgreSQL one by one through run_schema_statement. Table and column names go
 * into the text unquoted; only the schema name is quoted.
 */
#include "app/core/db/schema.h"

#include <stdexcept>

#include "app/core/db/catalogue_queries.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema_upkeep.h"

namespace zelmo::core {
namespace {

// An empty schema leaves the bare table name, so the same builder serves databases without one.
std::string qualified(std::string_view schema, std::string_view table) {
    if (schema.empty()) return std::string(table);
    return quoted_identifier(schema, "DB_SCHEMA") + "." + std::string(table);
}

}  // namespace

// create_table_statements asks this twice per column, so that a primary key is written either on
// its own line or as a table constraint, never both.
bool autoincrements(const ColumnDef& c, Dialect dialect) {
    return dialect == Dialect::sqlite && c.primary_key && c.type == ColumnType::integer;
}

std::string column_type_sql(const ColumnDef& c, Dialect dialect) {
    switch (c.type) {
        case ColumnType::integer:
            // SERIAL brings its own sequence, so it is kept to the primary key; a foreign key
            // column stays a plain INTEGER of the same width.
            return c.primary_key && dialect == Dialect::postgresql ? "SERIAL" : "INTEGER";
        case ColumnType::text:
            return "TEXT";
        case ColumnType::varchar:
            // The length is used as declared, so a varchar column has to set one.
            return "VARCHAR(" + std::to_string(c.length) + ")";
        case ColumnType::boolean:
            return "BOOLEAN";
        case ColumnType::datetime:
            return dialect == Dialect::postgresql ? "TIMESTAMP WITHOUT TIME ZONE" : "DATETIME";
    }
    return "TEXT";
}

// The pointer leads into `columns` and holds only while that vector is unchanged; an unknown name
// gives null.
const ColumnDef* TableDef::column(std::string_view column_name) const {
    for (const auto& c : columns)
        if (c.name == column_name) return &c;
    return nullptr;
}

std::vector<std::string_view> TableDef::data_columns() const {
    std::vector<std::string_view> names;
    for (const auto& c : columns)
        if (!c.primary_key) names.push_back(c.name);
    return names;
}

// `columns` is pasted between the brackets, so it may be a list: name ix_a, table t and columns
// "b, c" give CREATE INDEX IF NOT EXISTS ix_a ON t (b, c).
std::string create_index_sql(const IndexDef& index) {
    return std::string(index.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " +
           std::string(index.name) + " ON " + std::string(index.table) + " (" +
           std::string(index.columns) + ")";
}

std::vector<std::string> create_index_statements(std::span<const IndexDef> indexes) {
    std::vector<std::string> statements;
    for (const IndexDef& index : indexes) statements.push_back(create_index_sql(index));
    return statements;
}

std::vector<std::string> create_table_statements(const TableDef& table, Dialect dialect,
                                                 std::string_view schema) {
    const std::string name = qualified(schema, table.name);
    // Constraints are gathered apart because SQL wants table constraints after all column
    // definitions.
    std::vector<std::string> lines, constraints;
    for (const auto& c : table.columns) {
        std::string line = std::string(c.name) + " " + column_type_sql(c, dialect);
        if (c.not_null) line += " NOT NULL";
        // SQLite would give the highest freed id out again; a history entry names records by
        // id, so an id, once given, stays with its record (as PostgreSQL's sequences do).
        if (autoincrements(c, dialect)) line += " PRIMARY KEY AUTOINCREMENT";
        lines.push_back(std::move(line));
        // Reached by PostgreSQL's keys and by SQLite keys that are not integers.
        if (c.primary_key && !autoincrements(c, dialect))
            constraints.push_back("PRIMARY KEY (" + std::string(c.name) + ")");
        if (!c.references.empty()) {
            std::string fk = "FOREIGN KEY(" + std::string(c.name) + ") REFERENCES " +
                             qualified(schema, c.references) + " (id)";
            if (!c.on_delete.empty()) fk += " ON DELETE " + std::string(c.on_delete);
            constraints.push_back(fk);
        }
        // A column both unique and indexed gets a unique index further down instead, which
        // enforces the same rule without a second index.
        if (c.unique && !c.indexed) constraints.push_back("UNIQUE (" + std::string(c.name) + ")");
    }
    lines.insert(lines.end(), constraints.begin(), constraints.end());
    std::string sql = "CREATE TABLE IF NOT EXISTS " + name + " (\n";
    // The comma depends on the position in the joined list: with three lines, the first two end in
    // ",\n" and the last in "\n" only.
    for (std::size_t i = 0; i < lines.size(); ++i)
        sql += "\t" + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    sql += ")";
    std::vector<std::string> statements{sql};
    for (const auto& c : table.columns) {
        if (!c.indexed) continue;
        // The index name carries no schema, since PostgreSQL puts an index in its table's schema
        // and accepts none here. Table t with column c gives ix_t_c, while the ON part uses the
        // qualified name.
        const std::string index = "ix_" + std::string(table.name) + "_" + std::string(c.name);
        statements.push_back(create_index_sql({index, name, c.name, c.unique}));
    }
    return statements;
}

// Columns id and name with alias u give "u.id, u.name"; without an alias, "id, name".
std::string select_columns_sql(const TableDef& table, std::string_view alias) {
    std::string sql;
    for (const auto& c : table.columns) {
        if (!sql.empty()) sql += ", ";
        if (!alias.empty()) sql += std::string(alias) + ".";
        sql += c.name;
    }
    return sql;
}

// SQLite is asked by name alone, PostgreSQL within the engine's schema, so a table of the same
// name in another schema does not count.
bool table_exists(DbSession& session, std::string_view table) {
    Engine& engine = session.engine();
    if (engine.dialect() == Dialect::sqlite) return sqlite_table_named(session, table);
    return postgres_table_in_schema(session, engine.schema(), table);
}

void create_all_tables(Engine& engine) {
    // Existing tables (and their indexes) are left alone: only their owner may touch them.
    std::vector<std::string> statements;
    {
        // The block ends this reading session before another one is opened to write. Statements
        // keep the order of all_tables(), which puts referenced tables first.
        DbSession session = engine.session();
        for (const auto* table : all_tables()) {
            if (table_exists(session, table->name)) continue;
            for (auto& statement :
                 create_table_statements(*table, engine.dialect(), engine.schema()))
                statements.push_back(std::move(statement));
        }
    }
    if (statements.empty()) return;
    if (engine.dialect() == Dialect::sqlite) {
        // The commit is reached only when every statement has succeeded.
        DbSession session = engine.session(Intent::write);
        for (const auto& statement : statements) session.execute(statement);
        session.commit();
        return;
    }
    // One at a time, each giving way to a long reader of a table it refers to.
    for (const auto& statement : statements) run_schema_statement(engine, statement);
}

}  // namespace zelmo::core
