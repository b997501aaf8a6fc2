#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/sql_row.h"

// What the database's own catalogue holds of tables, columns, schemas, triggers and
// functions: asked before the schema upkeep changes anything, since a change takes locks
// (PostgreSQL) or rewrites stored text (SQLite) even when there is nothing to do.
namespace zelmo::core {

class DbSession;

// SQLite: the table `:name` (its row of sqlite_master, its name).
inline constexpr std::string_view SQLITE_TABLE_NAMED =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name = :name";
// SQLite: the stored text of the table `:name` as it was made.
inline constexpr std::string_view SQLITE_TABLE_TEXT =
    "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :name";
// SQLite: the stored texts of the indexes and triggers of the table `:name`.
inline constexpr std::string_view SQLITE_TABLE_INDEX_AND_TRIGGER_TEXTS =
    "SELECT sql FROM sqlite_master WHERE tbl_name = :name AND type IN ('index', 'trigger') AND "
    "sql IS NOT NULL";
// SQLite: every object of the schema but SQLite's own: type, name, table, stored text.
inline constexpr std::string_view SQLITE_OBJECTS =
    "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master WHERE "
    "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
// SQLite: the columns of a table (cid, name, type, notnull, default, pk); the name quoted.
std::string sqlite_table_info_sql(std::string_view quoted_table);
// SQLite: the links of a table (id, seq, table, from, to, on_update, on_delete, match).
std::string sqlite_foreign_key_list_sql(std::string_view quoted_table);

bool sqlite_table_named(DbSession& session, std::string_view table);
// The stored text of the SQLite trigger `name`, if there is one.
std::optional<std::string> sqlite_trigger_text(DbSession& session, std::string_view name);

// PostgreSQL: whether `table` (unqualified) is a table of `schema`, or of the current schema
// when `schema` is empty.
bool postgres_table_in_schema(DbSession& session, std::string_view schema, std::string_view table);
bool postgres_schema_named(DbSession& session, std::string_view schema);
// Whether the relation `name` (a table or index, qualified or on the search path) exists.
bool postgres_relation_exists(DbSession& session, const std::string& name);
bool postgres_column_exists(DbSession& session, const std::string& table,
                            const std::string& column);
// The default of a column as the catalogue writes it out; none when it has none.
std::optional<std::string> postgres_column_default(DbSession& session, const std::string& table,
                                                   const std::string& column);

// Whether the function `name` (qualified, without its "()") is missing or has another body
// than `body`: the catalogue keeps the text between the dollar quotes, which the functions
// are made with a line break each side of their body.
bool postgres_function_differs(DbSession& session, const std::string& name,
                               const std::string& body);
// Whether the trigger `name` is bound to `table` (qualified).
bool postgres_trigger_bound(DbSession& session, const std::string& name, const std::string& table);

}  // namespace zelmo::core
