#pragma once

// SQLite's statement runner: statements prepared once per pooled connection on SOCI's raw
// handle and kept by their text.

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/core/db/pooled_connection.h"

namespace zelmo::core {

// Runs a statement without values (pragmas, BEGIN, COMMIT); a failure is a DbError.
void sqlite_exec(sq::sqlite3* handle, const char* sql_text);

// Runs the statement with its values bound in order; rows are collected when `rows` is
// given. Returns the number of rows it changed.
std::int64_t run_sqlite(PooledConnection& connection, std::string_view sql_text,
                        const SqlParams& params, std::vector<SqlRow>* rows);

}  // namespace zelmo::core
