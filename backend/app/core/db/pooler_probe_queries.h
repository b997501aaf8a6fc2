#pragma once

#include <string_view>

// The statements of the probe for a transaction pooler, sent over two bare libpq
// connections before the pool opens.
namespace zelmo::core {

// Which server process answers; prepared on one connection under a name of the probe.
inline constexpr std::string_view BACKEND_PROCESS_SQL = "SELECT pg_backend_pid()";
// The probe's transaction and the drop of its prepared statement are the sessions' own
// (session_queries.h).

}  // namespace zelmo::core
