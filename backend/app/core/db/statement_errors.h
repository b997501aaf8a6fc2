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

// 23505 unique_violation, 53100 disk_full; class 08 (connection exception, also a pooler's
// "server conn crashed?" 08P01), class 57P0 (the server shuts down, crashed, is starting or
// the database was dropped), a pooler's own refusals of a lost or missing server and a
// connection libpq gave up are the database being away.
DbError::Kind postgres_error_kind(std::string_view sqlstate, PGconn* connection);

// libpq's text of a refused connection says the server (or a pooler) has no slot for it.
bool names_no_free_slot(std::string_view text);

// The server's notices on this connection ("relation ... already exists, skipping" of every
// start's schema upkeep, warnings) go to the log, component "postgres", instead of libpq's
// default, standard error.
void log_server_notices(PGconn* connection);

}  // namespace zelmo::core
