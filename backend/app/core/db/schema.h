#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/database_url.h"

namespace zelmo::core {

class Engine;
class DbSession;

enum class ColumnType { integer, text, varchar, boolean, datetime };

// One column as the data model declares it. Enciphered columns hold one
// field-cipher token (or nothing) and are never compared in SQL.
struct ColumnDef {
    std::string_view name;
    ColumnType type = ColumnType::text;
    int length = 0;  // varchar only
    bool not_null = false;
    bool primary_key = false;
    bool unique = false;
    bool indexed = false;
    bool enciphered = false;
    std::string_view references;  // "zavovez_users" (always its id)
    std::string_view on_delete;   // "CASCADE", "SET NULL"
};

struct TableDef {
    std::string_view name;
    std::vector<ColumnDef> columns;

    const ColumnDef* column(std::string_view name) const;
    // Every column but the primary key, in declaration order.
    std::vector<std::string_view> data_columns() const;
};

// DEFAULT_METADATA: every table of the data model, in an order that creates
// a referenced table before the tables that point at it. The tables are the
// records' field tables (app/core/records/*_store.cpp).
const std::vector<const TableDef*>& all_tables();
const TableDef& table_def(std::string_view name);

// CREATE TABLE IF NOT EXISTS and CREATE [UNIQUE] INDEX IF NOT EXISTS statements
// of one table for a dialect; the table (and its references) qualified by schema.
// CREATE [UNIQUE] INDEX IF NOT EXISTS name ON table (columns): the one form every index of
// the schema is made in, declared or listed.
struct IndexDef {
    std::string_view name;
    std::string_view table;
    std::string_view columns;
    bool unique = false;
};
std::string create_index_sql(const IndexDef& index);
std::vector<std::string> create_index_statements(std::span<const IndexDef> indexes);

std::vector<std::string> create_table_statements(const TableDef& table, Dialect dialect,
                                                 std::string_view schema);

// Statements derived from the declaration; placeholders :c0, :c1, ... in the
// order of TableDef::data_columns() (then :id for update).
// The select list reads every column in declaration order.
// The column's SQL type; an integer primary key is SERIAL on PostgreSQL.
std::string column_type_sql(const ColumnDef& c, Dialect dialect);
// Whether the column is SQLite's INTEGER PRIMARY KEY AUTOINCREMENT: an integer primary key,
// whose freed ids are never given out again.
bool autoincrements(const ColumnDef& c, Dialect dialect);

std::string select_columns_sql(const TableDef& table, std::string_view alias = {});

bool table_exists(DbSession& session, std::string_view table);
// Creates every table of the data model that does not exist yet (one transaction).
void create_all_tables(Engine& engine);

}  // namespace zelmo::core
