/*
 * Joins a table name into the statements of the move, while zone, ids and snapshot stay bound
 * parameters.
 */
#include "app/core/db/stored_times_queries.h"

namespace zelmo::core {

std::string created_at_to_utc_sql(std::string_view table) {
    // The first AT TIME ZONE reads the time in the zone, the second writes it in UTC: 10:15 at
    // +01:00 becomes 09:15.
    return "UPDATE " + std::string(table) +
           " SET created_at = (created_at AT TIME ZONE :zone) AT TIME ZONE 'UTC' WHERE created_at "
           "IS NOT NULL";
}

std::string history_snapshots_after_sql(std::string_view history) {
    return "SELECT id, snapshot_encrypted FROM " + std::string(history) +
           " WHERE id > :after ORDER BY id LIMIT 20";
}

std::string history_snapshot_update_sql(std::string_view history) {
    return "UPDATE " + std::string(history) + " SET snapshot_encrypted = :snapshot WHERE id = :id";
}

}  // namespace zelmo::core
