/*
 * Builds the upkeep's statements from names the caller has already quoted or qualified, since
 * identifiers cannot be bound as parameters.
 */
#include "app/core/db/upkeep_queries.h"

namespace zelmo::core {

std::string upkeep_mark_sql(std::string_view marks_table) {
    return "SELECT version FROM " + std::string(marks_table) + " WHERE name = :name";
}

std::string set_upkeep_mark_sql(std::string_view marks_table) {
    // ON CONFLICT needs a unique key on name. Setting a mark of version 1 to 2 leaves one row with
    // 2; a lower version replaces a higher one just the same.
    return "INSERT INTO " + std::string(marks_table) +
           " (name, version) VALUES (:name, :version) ON CONFLICT (name) DO UPDATE SET version = "
           "excluded.version";
}

std::string sqlite_add_column_sql(std::string_view quoted_table, std::string_view quoted_column,
                                  std::string_view definition) {
    return "ALTER TABLE " + std::string(quoted_table) + " ADD COLUMN " +
           std::string(quoted_column) + " " + std::string(definition);
}

std::string drop_sqlite_trigger_sql(std::string_view quoted_trigger) {
    return "DROP TRIGGER " + std::string(quoted_trigger);
}

}  // namespace zelmo::core
