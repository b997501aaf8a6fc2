/*
 * Builds the texts of statements whose table and column names vary, because SQL can bind values
 * but not identifiers. The names are pasted in as given, so they must arrive already quoted.
 * Nothing is run here.
 */
#include "app/core/db/sqlite_rebuild_queries.h"

namespace zelmo::core {

std::string highest_given_id_sql(std::string_view quoted_table, std::string_view quoted_versions) {
    // MAX(id) of an empty table is NULL, which the outer MAX skips. With rows up to 7, versions up
    // to 9, a sequence at 12 and known ids up to 10 the result is 12.
    std::string highest = "SELECT MAX(id) AS m FROM " + std::string(quoted_table);
    if (!quoted_versions.empty())
        highest += " UNION ALL SELECT MAX(id) FROM " + std::string(quoted_versions);
    // SQLite creates sqlite_sequence with the file's first AUTOINCREMENT table; before that this
    // statement cannot be prepared.
    highest +=
        " UNION ALL SELECT seq FROM sqlite_sequence WHERE name = :name UNION ALL SELECT "
        ":known_ids";
    return "SELECT COALESCE(MAX(m), 0) FROM (" + highest + ")";
}

std::string copy_rows_sql(std::string_view quoted_to, std::string_view quoted_from,
                          std::string_view columns) {
    const std::string list(columns);
    return "INSERT INTO " + std::string(quoted_to) + " (" + list + ") SELECT " + list + " FROM " +
           std::string(quoted_from);
}

std::string drop_table_sql(std::string_view quoted_table) {
    return "DROP TABLE " + std::string(quoted_table);
}

std::string rename_table_sql(std::string_view quoted_table, std::string_view quoted_new_name) {
    return "ALTER TABLE " + std::string(quoted_table) + " RENAME TO " +
           std::string(quoted_new_name);
}

std::string clear_link_sql(std::string_view quoted_table, std::string_view quoted_column) {
    return "UPDATE " + std::string(quoted_table) + " SET " + std::string(quoted_column) +
           " = NULL WHERE rowid = :rowid";
}

std::string delete_row_sql(std::string_view quoted_table) {
    return "DELETE FROM " + std::string(quoted_table) + " WHERE rowid = :rowid";
}

}  // namespace zelmo::core
