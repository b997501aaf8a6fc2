#pragma once

// Links are sound on both databases. SQLite runs with `PRAGMA foreign_keys = ON`, the same
// deletion rules as PostgreSQL and `INTEGER PRIMARY KEY AUTOINCREMENT` ids, so no id is ever
// given out twice, as PostgreSQL's sequences never do. This file rebuilds an older file's
// tables once, clears links to missing rows and starts each table's numbering past every id
// its rows, row versions and history entries name (calculation/history/history_known_ids.*):
// a stale id never names another record.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace zelmo::core {

class Engine;

// The highest id of each table (by name) that the stored history names; read only for a
// file whose tables still give freed ids out again.
using KnownIds = std::function<std::map<std::string, std::int64_t>()>;

// Brings an SQLite file that an earlier version wrote under the data model's table rules: a
// table whose declared foreign keys (or their deletion rules) are missing, or whose id is not
// yet AUTOINCREMENT, is rebuilt as declared (SQLite cannot change a table's constraints), its
// rows, indexes and triggers kept, its numbering started past every id the file knows to have
// been given out (its rows, its row versions, `history_ids`); then every link that names a
// missing row is treated as that link's rule would have treated the deletion (SET NULL
// clears it, CASCADE removes the row), so PRAGMA foreign_key_check finds nothing. Throws
// when it still does. Nothing on PostgreSQL or a memory database.
void ensure_sqlite_foreign_keys(Engine& engine, const KnownIds& history_ids = {});

}  // namespace zelmo::core
