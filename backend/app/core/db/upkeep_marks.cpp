/*
 * Reads and writes named marks through the caller's session, whose engine also supplies the full
 * name of the marks table.
 */
#include "app/core/db/upkeep_marks.h"

#include <string>

#include "app/core/db/engine.h"
#include "app/core/db/upkeep_queries.h"

namespace zelmo::core {

std::optional<std::int64_t> upkeep_mark(DbSession& session, std::string_view name) {
    const auto row = session.query_one(upkeep_mark_sql(session.engine().table(UPKEEP_MARKS_TABLE)),
                                       {{"name", std::string(name)}});
    // No row means the mark is not set, which stays distinct from a mark of version 0.
    if (!row) return std::nullopt;
    return row->integer(0);
}

void set_upkeep_mark(DbSession& session, std::string_view name, std::int64_t version) {
    session.execute(set_upkeep_mark_sql(session.engine().table(UPKEEP_MARKS_TABLE)),
                    {{"name", std::string(name)}, {"version", version}});
}

}  // namespace zelmo::core
