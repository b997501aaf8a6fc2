#pragma once

// PostgreSQL's statement runner: statements prepared once per connection through libpq
// under names of their own, the transaction's BEGIN sent in one pipeline with its first
// statement.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/core/db/pooled_connection.h"

namespace zelmo::core {

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Drops the prepared statements whose plans went stale, outside any transaction.
void drop_stale_statements(PooledConnection& connection);

// Statements that the server can keep prepared (SELECT, INSERT, UPDATE, DELETE, WITH);
// everything else goes the one-time way (soci_runner.h).
bool preparable(std::string_view sql_text);

// Runs a preparable statement with its values bound in order; rows are collected when
// `rows` is given. With `begin_pending` set, the transaction's BEGIN goes with the statement
// and the flag is cleared once the server took it. Returns the number of rows it changed.
std::int64_t run_postgres(PooledConnection& connection, std::string_view sql_text,
                          const SqlParams& params, std::vector<SqlRow>* rows, bool& begin_pending);

// Runs preparable reads in one pipeline (after the transaction's BEGIN when it is pending,
// as run_postgres does): all are sent, then their results read; each read's rows go to its
// place in `rows`. The first failing read's failure is thrown once all results are in.
void run_postgres_pipeline(PooledConnection& connection, const std::vector<std::string_view>& texts,
                           const std::vector<SqlParams>& params,
                           std::vector<std::vector<SqlRow>>& rows, bool& begin_pending);

}  // namespace zelmo::core
