#pragma once

// The statements that tell which PostgreSQL server a new connection reached
// (server_identity.h). They go to libpq as they stand, so they are NUL-terminated texts.
namespace zelmo::core {

// The server's start time and the database's oid, which every role may read, and whether
// this role may read the control file's system identifier and timeline.
inline constexpr char SERVER_START_AND_DATABASE[] =
    "SELECT pg_postmaster_start_time()::text, d.oid::text,"
    " has_function_privilege('pg_control_system()', 'EXECUTE'),"
    " has_function_privilege('pg_control_checkpoint()', 'EXECUTE')"
    " FROM pg_database d WHERE d.datname = current_database()";
// The cluster's system identifier (a copy of its files keeps it) and its timeline (a
// promoted standby begins a new one).
inline constexpr char SERVER_SYSTEM_IDENTIFIER[] =
    "SELECT system_identifier::text FROM pg_control_system()";
inline constexpr char SERVER_TIMELINE[] = "SELECT timeline_id::text FROM pg_control_checkpoint()";

}  // namespace zelmo::core
