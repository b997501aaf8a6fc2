#pragma once

#include <string>
#include <string_view>

// The statements that give an SQLite table its declared links and AUTOINCREMENT ids: the
// table made anew and its rows copied, its id numbering set, and links to missing rows
// cleared. Table and column names come quoted (from the declarations or the file's own
// catalogue), values are bound by name.
namespace zelmo::core {

inline constexpr std::string_view REBUILD_FOREIGN_KEYS_OFF = "PRAGMA foreign_keys = OFF";
// Renames leave the other tables' triggers and links as they are written.
inline constexpr std::string_view REBUILD_LEGACY_ALTER_TABLE = "PRAGMA legacy_alter_table = ON";
inline constexpr std::string_view REBUILD_BEGIN = "BEGIN IMMEDIATE";
inline constexpr std::string_view REBUILD_COMMIT = "COMMIT";
inline constexpr std::string_view REBUILD_ROLLBACK = "ROLLBACK";
// Every link to a missing row: table, rowid, parent, link id.
inline constexpr std::string_view BROKEN_LINKS_CHECK = "PRAGMA foreign_key_check";

// The highest id the table, its row versions (when `quoted_versions` is not empty), its
// sqlite_sequence row `:name` and `:known_ids` name, 0 when none does.
std::string highest_given_id_sql(std::string_view quoted_table, std::string_view quoted_versions);
inline constexpr std::string_view DELETE_SQLITE_SEQUENCE =
    "DELETE FROM sqlite_sequence WHERE name = :name";
inline constexpr std::string_view INSERT_SQLITE_SEQUENCE =
    "INSERT INTO sqlite_sequence (name, seq) VALUES (:name, :seq)";

// The rows of `quoted_from` copied into `quoted_to`, the columns (quoted, comma separated)
// by name.
std::string copy_rows_sql(std::string_view quoted_to, std::string_view quoted_from,
                          std::string_view columns);
std::string drop_table_sql(std::string_view quoted_table);
std::string rename_table_sql(std::string_view quoted_table, std::string_view quoted_new_name);

// The link column of the row `:rowid` set to NULL; the row `:rowid` deleted.
std::string clear_link_sql(std::string_view quoted_table, std::string_view quoted_column);
std::string delete_row_sql(std::string_view quoted_table);

}  // namespace zelmo::core
