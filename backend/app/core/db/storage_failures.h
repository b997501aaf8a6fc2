#pragma once

#include <exception>

namespace zelmo::core {

// The two failures of storage that the frame answers itself instead of as a server error:
// no space left for the change, and a database that cannot be reached right now.
enum class StorageFailure { none, disk_full, unavailable };

// What kind of storage failure an error is: a DbError's kind, a PostgreSQL error's SQLSTATE
// (also one that left a runner as SOCI's error), a system error ENOSPC or EDQUOT (a file
// written by the request), and, for libraries that report only a text (the archive writer,
// SQLite's copy of a database, libpq), the system's and SQLite's words for a full disk and
// libpq's and a pooler's for a lost connection.
StorageFailure storage_failure_of(const std::exception& error);

}  // namespace zelmo::core
