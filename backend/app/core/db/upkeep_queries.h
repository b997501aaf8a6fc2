#pragma once

#include <string>
#include <string_view>

// The statements of the schema upkeep's own bookkeeping: its marks, its lock, how long a
// schema statement waits for a table, and the SQLite statements it writes out itself.
namespace zelmo::core {

// The mark `:name` in the marks table (qualified); its version.
std::string upkeep_mark_sql(std::string_view marks_table);
// Sets the mark `:name` to `:version`, made where it is missing.
std::string set_upkeep_mark_sql(std::string_view marks_table);

// Waits for the one advisory lock `:key` of the schema upkeep, held until the transaction ends.
inline constexpr std::string_view SCHEMA_UPKEEP_LOCK = "SELECT 1 FROM pg_advisory_xact_lock(:key)";
// How long a schema statement waits for a table's lock before it gives way and tries again.
inline constexpr std::string_view SET_SCHEMA_LOCK_TIMEOUT = "SET LOCAL lock_timeout = '2s'";

// SQLite: the column added to the table, both names quoted.
std::string sqlite_add_column_sql(std::string_view quoted_table, std::string_view quoted_column,
                                  std::string_view definition);
std::string drop_sqlite_trigger_sql(std::string_view quoted_trigger);

}  // namespace zelmo::core
