#pragma once

// Stored times are UTC on both databases. Earlier builds let a PostgreSQL session keep the
// database's own zone, so the created_at defaults (LOCALTIMESTAMP, now()) of a database
// whose zone was not UTC hold local times of that zone. At the upgrade they are moved to
// UTC once, under the upkeep mark "stored_times_utc":
// - the mark present: the database is under the UTC rule already; nothing is read or moved;
// - the mark missing: the database is new (its tables are empty, nothing to move) or one of
//   an earlier build. The zone its connections start in (the reset value of TimeZone, what
//   the session had before it set UTC) is the zone those times were written in; unless it
//   is a name of UTC, every created_at of the data model's tables is read in it and
//   written as UTC. The moves and the mark are one transaction, so a start that fails
//   half-way moves nothing and the next one does it all.
// SQLite always stored UTC: nothing to do there.

#include <string_view>

namespace zelmo::core {

class Engine;

inline constexpr std::string_view STORED_TIMES_UTC_MARK = "stored_times_utc";

// Whether the zone name of PostgreSQL is UTC under another name ("Etc/UTC", "GMT", ...).
bool is_utc_zone_name(std::string_view zone);

// Runs in the schema upkeep, after the marks table is there.
void move_stored_times_to_utc(Engine& engine);

}  // namespace zelmo::core
