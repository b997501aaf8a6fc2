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

// The bound texts (`:times`, an array literal of times without zone) each with its time
// read in the zone `:zone` as UTC, to the second: the same reading as created_at_to_utc_sql.
inline constexpr std::string_view LOCAL_TIME_TEXTS_TO_UTC_SQL =
    "SELECT t, date_trunc('second', (CAST(t AS timestamp) AT TIME ZONE :zone) AT TIME ZONE "
    "'UTC') FROM unnest(CAST(:times AS text[])) AS t";

// The next history entries after `:after` with their enciphered snapshots (`history`
// qualified and quoted), and the writing of one snapshot back.
std::string history_snapshots_after_sql(std::string_view history);
std::string history_snapshot_update_sql(std::string_view history);

}  // namespace zelmo::core
