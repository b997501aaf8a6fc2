#pragma once

#include <string>
#include <string_view>

// The statements of the change listener's own connection: a bare libpq connection outside
// any DbSession, so its values are libpq's positional $n.
namespace zelmo::core {

// LISTEN on the channel the processes tell each other their changes on.
inline std::string listen_sql(std::string_view channel) { return "LISTEN " + std::string(channel); }
// Sends the notice $2 on the channel $1.
inline constexpr std::string_view NOTIFY_SQL = "SELECT pg_notify($1, $2)";

}  // namespace zelmo::core
