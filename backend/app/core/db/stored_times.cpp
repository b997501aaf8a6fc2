#include "app/core/db/stored_times.h"

#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "app/core/db/database_url.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema.h"
#include "app/core/db/stored_times_queries.h"
#include "app/core/db/upkeep_marks.h"
#include "app/core/records/record_counts.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

bool is_utc_zone_name(std::string_view zone) {
    static const std::set<std::string, std::less<>> names = {
        "utc",      "uct",           "gmt",           "gmt0",      "gmt+0",
        "gmt-0",    "zulu",          "universal",     "greenwich", "etc/utc",
        "etc/uct",  "etc/gmt",       "etc/gmt0",      "etc/gmt+0", "etc/gmt-0",
        "etc/zulu", "etc/universal", "etc/greenwich", "z"};
    return names.contains(ascii_lower(strip_whitespace(zone)));
}

bool written_under_utc_sessions(Engine& engine) {
    if (engine.dialect() != Dialect::postgresql) return true;
    DbSession session = engine.session();
    return table_exists(session, OWNER_COUNTS_TABLE);
}

void move_stored_times_to_utc(Engine& engine, bool utc_already) {
    if (engine.dialect() != Dialect::postgresql) return;
    DbSession session = engine.session(Intent::write);
    if (upkeep_mark(session, STORED_TIMES_UTC_MARK)) return;
    const auto zone_row = session.query_one(DATABASE_TIME_ZONE_SQL);
    const std::string zone = zone_row ? zone_row->text(0).value_or("UTC") : "UTC";
    if (!utc_already && !is_utc_zone_name(zone)) {
        std::set<std::string, std::less<>> stored;
        for (const auto& row : session.query(LOCAL_TIME_TABLES_SQL)) {
            if (auto name = row.text(0)) stored.insert(std::move(*name));
        }
        const std::string prefix =
            engine.schema().empty() ? "" : quoted_identifier(engine.schema(), "DB_SCHEMA") + ".";
        std::int64_t moved = 0;
        for (const TableDef* table : all_tables()) {
            const ColumnDef* created = table->column("created_at");
            if (created == nullptr || created->type != ColumnType::datetime ||
                !stored.contains(table->name))
                continue;
            moved += session.execute(
                created_at_to_utc_sql(prefix + quoted_identifier(table->name, "table")),
                {{"zone", zone}});
        }
        spdlog::info("Gespeicherte Zeiten aus der Zeitzone {} nach UTC umgerechnet ({} Zeilen)",
                     zone, moved);
    }
    set_upkeep_mark(session, STORED_TIMES_UTC_MARK, 1);
    session.commit();
}

}  // namespace zelmo::core
