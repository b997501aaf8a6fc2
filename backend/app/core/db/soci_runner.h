#pragma once

// The one-time statements of PostgreSQL, through SOCI: what the server does not keep
// prepared (schema work, SET, EXPLAIN, several statements in one text), sent with
// PQexecParams (or PQexec). SOCI also opens, begins and ends the transactions.

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/core/db/pooled_connection.h"

namespace zelmo::core {

std::int64_t run_soci(soci::session& sql, std::string_view sql_text, const SqlParams& params,
                      std::vector<SqlRow>* rows);

// SOCI's failure as a DbError with the statement named, its values never.
[[noreturn]] void throw_soci_error(const soci::soci_error& error, std::string_view sql_text,
                                   const SqlParams& params, PGconn* connection = nullptr);

}  // namespace zelmo::core
