#pragma once

// What the statement runners of core/db tell of a failure: the statement and its values'
// kinds, never the values, and the kind of a PostgreSQL failure.

#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "app/core/db/engine.h"

namespace zelmo::core {

// "; statement: <text>; 2 values: integer, text". Never the values themselves (a logo is
// megabytes, and values may be personal data).
std::string statement_context(std::string_view sql_text, const SqlParams& params);

// 23505 unique_violation, 53100 disk_full; class 08 (connection exception), 57P01 to 57P03
// (the server shuts down, crashed or is starting) and a connection libpq gave up are the
// database being away.
DbError::Kind postgres_error_kind(std::string_view sqlstate, PGconn* connection);

}  // namespace zelmo::core
