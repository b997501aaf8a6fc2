#pragma once

// Process-wide caches hold what was read from one PostgreSQL server: transaction ids, row
// stamps, change marks, ids. Another server under the same address (a restart after a crash,
// which hands out again transaction ids the process had seen; a promoted standby; a data
// folder put back from a copy; a database restored under another oid) may show the same ids
// and marks for other data. Each new connection therefore reads the server's identity (its
// start time and the database's oid; the system identifier and timeline where the role may
// read them), and a process that finds another identity than the one its caches were read
// under runs every registered cache clear (database_gate.h) before the connection serves.

#include <string>

#include <libpq-fe.h>

namespace zelmo::core {

// The identity of the server `connection` reached, as one text; throws DbError (unavailable)
// when it cannot be read.
std::string read_server_identity(PGconn* connection);

// Takes `identity` as the one of the server at `address` (the connect string). Returns whether
// it differs from the one seen before there; then every registered cache has been cleared
// when this returns. The first identity seen for an address clears nothing.
bool note_server_identity(const std::string& address, const std::string& identity);

// Both of the above, for a new connection.
void check_server_identity(PGconn* connection, const std::string& address);

}  // namespace zelmo::core
