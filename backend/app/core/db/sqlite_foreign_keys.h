#pragma once

namespace zelmo::core {

class Engine;

// Brings an SQLite file that an earlier version wrote under the data model's links: a
// table whose declared foreign keys (or their deletion rules) are missing is rebuilt with
// them (SQLite cannot add a constraint to a table), its rows, indexes and triggers kept;
// then every link that names a missing row is treated as that link's rule would have
// treated the deletion (SET NULL clears it, CASCADE removes the row), so PRAGMA
// foreign_key_check finds nothing. Throws when it still does. Nothing on PostgreSQL or a
// memory database.
void ensure_sqlite_foreign_keys(Engine& engine);

}  // namespace zelmo::core
