#pragma once

// Stored times are UTC on both databases. Earlier builds let a PostgreSQL session keep the
// database's own zone, so the created_at defaults (LOCALTIMESTAMP, now()) of a database
// whose zone was not UTC hold local times of that zone. At the upgrade they are moved to
// UTC once, under the upkeep mark "stored_times_utc":
// - the mark present: the database is under the UTC rule already; nothing is read or moved;
// - the mark missing and the kept counts' table there before this start's upkeep: the
//   database was last started by a build whose sessions already store UTC (that table came
//   with those builds), so its times are UTC already and only the mark is set. Moving them
//   would shift every time that build wrote;
// - the mark missing otherwise: the database is new (its tables are empty, nothing to move)
//   or one of an earlier build. The zone its connections start in (the reset value of TimeZone,
//   what the session had before it set UTC) is the zone those times were written in; unless it is a
//   name of UTC, every stored time is read in it and written as UTC: created_at of the data
//   model's tables and of their row versions (`<table>_versions`, the rows as the history's
//   entries saw them), and the record times inside the history's snapshots (each row's
//   created_at, which a restore compares and writes back). The history keeps no version of
//   this move. The moves and the mark are one transaction, so a start that fails half-way
//   moves nothing and the next one does it all.
// SQLite always stored UTC: nothing to do there.

#include <string_view>

namespace zelmo::core {

class Engine;

inline constexpr std::string_view STORED_TIMES_UTC_MARK = "stored_times_utc";

// Whether the zone name of PostgreSQL is UTC under another name ("Etc/UTC", "GMT", ...).
bool is_utc_zone_name(std::string_view zone);

// Whether the database already held the kept counts' table, asked before the upkeep makes
// it: then its sessions have stored UTC.
bool written_under_utc_sessions(Engine& engine);

// Runs in the schema upkeep, after the marks table is there; `utc_already` is
// written_under_utc_sessions as it was before the upkeep.
void move_stored_times_to_utc(Engine& engine, bool utc_already);

}  // namespace zelmo::core
