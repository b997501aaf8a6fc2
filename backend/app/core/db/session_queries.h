#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The statements the pool and the sessions run themselves on their connections: how a new
// connection is set up, and how a transaction begins and ends. They go to C interfaces
// (sqlite3_exec, libpq) as they stand, so they are NUL-terminated texts.
namespace zelmo::core {

// A new SQLite connection: the schema's links and their deletion rules hold as on
// PostgreSQL; a write-ahead log, each commit flushed (FULL).
inline constexpr char SQLITE_FOREIGN_KEYS_ON[] = "PRAGMA foreign_keys = ON";
inline constexpr char SQLITE_WRITE_AHEAD_LOG[] = "PRAGMA journal_mode=WAL";
inline constexpr char SQLITE_SYNCHRONOUS_FULL[] = "PRAGMA synchronous=FULL";
// A new PostgreSQL connection: stored times are UTC, as SQLite's defaults.
inline constexpr char POSTGRES_TIME_ZONE_UTC[] = "SET TIME ZONE 'UTC'";

// SQLite: a writing transaction takes the write lock with its beginning, a reading one
// only when it comes to write.
inline constexpr char SQLITE_BEGIN_WRITING[] = "BEGIN IMMEDIATE";
inline constexpr char BEGIN_TRANSACTION[] = "BEGIN";
inline constexpr char COMMIT_TRANSACTION[] = "COMMIT";
inline constexpr char ROLLBACK_TRANSACTION[] = "ROLLBACK";

// SQLite's own default page cache (2,000 KiB), which every connection runs with.
inline constexpr char SQLITE_DEFAULT_PAGE_CACHE[] = "PRAGMA cache_size = -2000";
// SQLite: a page cache of `kibibytes` (a negative size counts KiB).
inline std::string sqlite_page_cache_sql(std::size_t kibibytes) {
    return "PRAGMA cache_size = -" + std::to_string(kibibytes);
}

// PostgreSQL: drops the prepared statement `prepared` (a name the runner made), or all of
// the connection's.
inline std::string deallocate_sql(std::string_view prepared) {
    return "DEALLOCATE " + std::string(prepared);
}
inline constexpr char DEALLOCATE_ALL[] = "DEALLOCATE ALL";

}  // namespace zelmo::core
