#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "app/core/db/engine.h"

namespace zelmo::calculation {

// The highest id of each table (by table name) that any stored history entry of any owner
// names: the rows of its lists (and an article's links), its target ids and the documents
// its relations name. These ids were given out, so an SQLite file brought under
// AUTOINCREMENT starts its numbering past them (the schema upkeep).
std::map<std::string, std::int64_t> highest_history_ids(core::DbSession& session);

}  // namespace zelmo::calculation
