/*
 * Builds the SQL text of the version store and runs none of it. The table builders give statements
 * that can be repeated, because each has IF NOT EXISTS. The owner's delete statements are built
 * once and then wrapped per dialect: inline in the SQLite trigger, or in a PostgreSQL function
 * body that the trigger calls by name.
 */
#include "app/core/records/record_version_queries.h"

namespace zelmo::core {
namespace {

// A version's column: the table's type, but a plain integer for the record's id (many
// versions share it, and none is numbered by the database).
std::string type_sql(ColumnDef c, Dialect dialect) {
    // `c` is a copy, so the table's own declaration keeps its primary key.
    c.primary_key = false;
    return column_type_sql(c, dialect);
}

}  // namespace

// Columns keep declaration order, so lists made with different prefixes match position by
// position: `id, name` beside `OLD.id, OLD.name`.
std::string version_column_list(const TableDef& def, std::string_view prefix) {
    std::string out;
    for (const auto& c : def.columns) {
        if (!out.empty()) out += ", ";
        out += std::string(prefix) + std::string(c.name);
    }
    return out;
}

std::string create_change_numbers_table_sql(std::string_view numbers) {
    return "CREATE TABLE IF NOT EXISTS " + std::string(numbers) +
           " (\n\towner_id INTEGER NOT NULL PRIMARY KEY,\n\tchange_number INTEGER NOT NULL\n)";
}

std::vector<std::string> history_change_numbers_table_statements(std::string_view name,
                                                                 std::string_view table) {
    const std::string qualified(table);
    return {"CREATE TABLE IF NOT EXISTS " + qualified +
                " (\n\thistory_id INTEGER NOT NULL PRIMARY KEY,\n\towner_id INTEGER NOT "
                "NULL,\n\tchange_number INTEGER NOT NULL\n)",
            "CREATE INDEX IF NOT EXISTS ix_" + std::string(name) + "_owner ON " + qualified +
                " (owner_id, change_number)"};
}

std::vector<std::string> version_table_statements(const TableDef& def, std::string_view name,
                                                  std::string_view table, Dialect dialect) {
    const std::string n(name);
    const std::string t(table);
    std::string sql = "CREATE TABLE IF NOT EXISTS " + t + " (\n\tversion_id " +
                      std::string(dialect == Dialect::postgresql ? "SERIAL" : "INTEGER") +
                      " NOT NULL PRIMARY KEY,\n\tversion_owner INTEGER NOT NULL,\n"
                      "\tvalid_to INTEGER NOT NULL,\n\trow_absent BOOLEAN NOT NULL";
    // No NOT NULL is added here: PostgreSQL's version of an inserted row fills only `id` among
    // these columns.
    for (const auto& c : def.columns)
        sql += ",\n\t" + std::string(c.name) + " " + type_sql(c, dialect);
    sql += "\n)";
    return {sql,
            "CREATE INDEX IF NOT EXISTS ix_" + n + "_owner ON " + t + " (version_owner, valid_to)",
            "CREATE INDEX IF NOT EXISTS ix_" + n + "_record ON " + t + " (id, valid_to)"};
}

std::string owner_through_parameter_sql(std::string_view parameters,
                                        std::string_view parameter_versions, std::string_view row) {
    const std::string r(row);
    // When a cascade deletes a point after its parameter, the first subquery gives NULL and the
    // newest version answers. If both give NULL, no change number matches and no version is kept.
    return "COALESCE((SELECT p.owner_id FROM " + std::string(parameters) + " p WHERE p.id = " + r +
           ".parameter_id), (SELECT pv.version_owner FROM " + std::string(parameter_versions) +
           " pv WHERE pv.id = " + r + ".parameter_id ORDER BY pv.version_id DESC LIMIT 1))";
}

std::string owner_version_deletes_sql(std::string_view numbers, std::string_view history_numbers,
                                      std::span<const std::string> versions) {
    // `OLD` is the deleted user's row. With its change number gone, the keeping triggers find none
    // for this owner and add nothing.
    std::string deletes = "DELETE FROM " + std::string(numbers) +
                          " WHERE owner_id = OLD.id; DELETE FROM " + std::string(history_numbers) +
                          " WHERE owner_id = OLD.id;";
    for (const std::string& table : versions)
        deletes += " DELETE FROM " + table + " WHERE version_owner = OLD.id;";
    return deletes;
}

std::string create_sqlite_owner_deletion_trigger_sql(std::string_view users,
                                                     std::string_view deletes) {
    // Unlike the PostgreSQL form, this fails if the trigger already exists. `deletes` must end
    // with a semicolon, since END follows directly.
    return "CREATE TRIGGER " + std::string(OWNER_DELETION_TRIGGER) + " BEFORE DELETE ON " +
           std::string(users) + " FOR EACH ROW BEGIN " + std::string(deletes) + " END";
}

std::string postgres_owner_deletion_body(std::string_view deletes) {
    // A BEFORE trigger that returned NULL would cancel the user's deletion.
    return "BEGIN\n" + std::string(deletes) + "\nRETURN OLD;\nEND";
}

std::string create_postgres_owner_deletion_trigger_sql(std::string_view users,
                                                       std::string_view function) {
    // The function must exist first, and `function` comes without parentheses.
    return "CREATE OR REPLACE TRIGGER " + std::string(OWNER_DELETION_TRIGGER) +
           " BEFORE DELETE ON " + std::string(users) + " FOR EACH ROW EXECUTE FUNCTION " +
           std::string(function) + "()";
}

}  // namespace zelmo::core
