#pragma once

#include <string>
#include <string_view>

// The statements of the one-time move of stored times to UTC (stored_times.h).
namespace zelmo::core {

// The zone a new connection of this database starts in, before the session sets UTC: the
// value RESET would give back (server, database, role or connection setting).
inline constexpr std::string_view DATABASE_TIME_ZONE_SQL =
    "SELECT reset_val FROM pg_settings WHERE name = 'TimeZone'";

// The tables of the schema in use with a created_at without time zone.
inline constexpr std::string_view LOCAL_TIME_TABLES_SQL =
    "SELECT table_name FROM information_schema.columns WHERE table_schema = current_schema() "
    "AND column_name = 'created_at' AND data_type = 'timestamp without time zone' "
    "ORDER BY table_name";

// created_at of the table (qualified and quoted), read as a time of the zone `:zone`, to UTC.
std::string created_at_to_utc_sql(std::string_view table);

}  // namespace zelmo::core
