#pragma once

#include <string>
#include <string_view>

// The statements of the probe for a transaction pooler, sent over two bare libpq
// connections before the pool opens.
namespace zelmo::core {

// Which server process answers; prepared on one connection under a name of the probe.
inline constexpr std::string_view BACKEND_PROCESS_SQL = "SELECT pg_backend_pid()";
inline constexpr std::string_view PROBE_BEGIN = "BEGIN";
inline constexpr std::string_view PROBE_ROLLBACK = "ROLLBACK";
inline std::string deallocate_sql(std::string_view prepared) {
    return "DEALLOCATE " + std::string(prepared);
}

}  // namespace zelmo::core
