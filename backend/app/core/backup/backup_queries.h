#pragma once

// The statements of the backup module and their runners. They run on SQLite handles of
// the module's own, outside the engine: the checked copy of an uploaded database and the
// scratch copy of the live file. No value of them comes from the archive.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace zelmo::core {

// SQLite's own check of every page ("ok" when sound).
inline constexpr std::string_view QUICK_CHECK = "PRAGMA quick_check";
inline constexpr std::string_view INTEGRITY_CHECK = "PRAGMA integrity_check";
// Whether the users table, which every page reads first, is there.
inline constexpr std::string_view USERS_TABLE_PRESENT =
    "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'zavovez_users'";
// The scratch copy of a backup: written once and read once into the synced archive.
inline constexpr std::string_view NO_SYNC = "PRAGMA synchronous=OFF";
// The copy leaves the live file's write-ahead mode for a file that stands alone.
inline constexpr std::string_view ROLLBACK_JOURNAL = "PRAGMA journal_mode=DELETE";

// The first cell of the statement's first row as text ("" for NULL); none when the
// statement cannot be prepared or gives no row.
std::optional<std::string> first_cell_text(sqlite3* db, std::string_view sql);
// The first cell, or SQLite's message when there is none (for the texts of a refusal).
std::string first_cell_or_error(sqlite3* db, std::string_view sql);

// Whether the statement gives a row; false when it cannot be prepared.
bool gives_row(sqlite3* db, std::string_view sql);

// The first column of every row as text, NULLs left out; none when the statement cannot
// be prepared (a sample of a table the database does not have).
std::vector<std::string> column_texts(sqlite3* db, std::string_view sql);

}  // namespace zelmo::core
