#include "app/core/db/stored_times.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_url.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema.h"
#include "app/core/db/stored_times_queries.h"
#include "app/core/db/upkeep_marks.h"
#include "app/core/records/models.h"
#include "app/core/records/record_counts.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/time_text.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

// A record time as a snapshot holds it, "2026-03-01T10:15:30" (a blank for the "T" and a
// fraction of a second read too): a stored time without zone. A text with a zone ("Z",
// "+01:00") is a moment already and stays.
bool is_zoneless_time_text(std::string_view text) {
    static constexpr std::string_view shape = "0000-00-00T00:00:00";
    if (text.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        const bool fits = shape[i] == '0'   ? (c >= '0' && c <= '9')
                          : shape[i] == 'T' ? (c == 'T' || c == ' ')
                                            : c == shape[i];
        if (!fits) return false;
    }
    std::string_view rest = text.substr(shape.size());
    if (rest.empty()) return true;
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > 7) return false;
    for (const char c : rest.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// The record times of a snapshot, each a created_at text of a row: of every row in its lists
// (and of a row standing alone at the top, as the document a restore brought back), and of
// the curve points and article links inside those rows. The snapshot's own created_at is a
// UTC text of the writer's clock; the structured fields of a row hold no stored time.
template <class Visit>
void visit_record_times(json& snapshot, const Visit& visit) {
    const auto row_time = [&](json& row) {
        if (!row.is_object()) return;
        const auto time = row.find("created_at");
        if (time != row.end() && time->is_string() &&
            is_zoneless_time_text(time->get_ref<const std::string&>()))
            visit(*time);
    };
    const auto row_times = [&](json& row) {
        row_time(row);
        if (!row.is_object()) return;
        for (const char* children : {"points", "parameter_links"}) {
            const auto list = row.find(children);
            if (list != row.end() && list->is_array())
                for (json& child : *list) row_time(child);
        }
    };
    if (!snapshot.is_object()) return;
    for (auto& [key, value] : snapshot.items()) {
        if (value.is_array()) {
            for (json& row : value) row_times(row);
        } else if (value.is_object()) {
            row_times(value);
        }
    }
}

// The move of stored times of one zone: the tables' columns in SQL, the snapshots' texts
// through the same reading of the database.
class TimeMove {
  public:
    TimeMove(DbSession& session, std::string zone) : session_(session), zone_(std::move(zone)) {}

    std::int64_t table(const std::string& qualified) {
        return session_.execute(created_at_to_utc_sql(qualified), {{"zone", zone_}});
    }

    // The snapshots of the history, a page of entries at a time (an entry of an earlier
    // build may hold whole lists, so the page is short); an entry whose snapshot
    // cannot be read (another key) or holds no record time is left as it is.
    std::int64_t snapshots(const std::string& history) {
        std::int64_t moved = 0;
        const std::string next_page = history_snapshots_after_sql(history);
        const std::string update = history_snapshot_update_sql(history);
        for (std::int64_t after = 0;;) {
            const auto rows = session_.query(next_page, {{"after", after}});
            if (rows.empty()) return moved;
            std::vector<std::pair<std::int64_t, json>> page;
            std::set<std::string> texts;
            for (const auto& row : rows) {
                after = row.integer(0).value_or(after);
                json snapshot = decrypt_json(row.text(1), json());
                bool any = false;
                visit_record_times(snapshot, [&](json& time) {
                    texts.insert(time.get<std::string>());
                    any = true;
                });
                if (any) page.emplace_back(after, std::move(snapshot));
            }
            if (page.empty()) continue;
            const auto utc = utc_texts(texts);
            for (auto& [id, snapshot] : page) {
                visit_record_times(snapshot, [&](json& time) {
                    const auto found = utc.find(time.get<std::string>());
                    if (found != utc.end()) time = found->second;
                });
                session_.execute(update, {{"snapshot", encrypt_json(snapshot)}, {"id", id}});
                ++moved;
            }
        }
    }

  private:
    // Each text read in the zone, as the snapshot writes a record time ("2026-03-01T09:15:30").
    std::map<std::string, std::string> utc_texts(const std::set<std::string>& texts) {
        // The texts are digits, "-", ":", ".", "T" and blanks only (is_zoneless_time_text).
        std::string array = "{";
        for (const auto& text : texts) array += (array.size() > 1 ? ",\"" : "\"") + text + "\"";
        array += "}";
        std::map<std::string, std::string> utc;
        for (const auto& row :
             session_.query(LOCAL_TIME_TEXTS_TO_UTC_SQL, {{"zone", zone_}, {"times", array}})) {
            const auto text = row.text(0);
            const auto time = row.datetime(1);
            if (text && time) utc[*text] = time_text(*time, "%Y-%m-%dT%H:%M:%S", ClockZone::utc);
        }
        return utc;
    }

    DbSession& session_;
    std::string zone_;
};

}  // namespace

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
        const auto qualified = [&](std::string_view name) {
            return prefix + quoted_identifier(name, "table");
        };
        // The data model's tables, then the version store's (the row versions).
        std::vector<std::string> tables;
        for (const TableDef* table : all_tables()) {
            const ColumnDef* created = table->column("created_at");
            if (created != nullptr && created->type == ColumnType::datetime)
                tables.emplace_back(table->name);
        }
        for (const std::string& name : record_version_tables()) tables.push_back(name);
        TimeMove move(session, zone);
        std::int64_t rows = 0;
        std::int64_t snapshots = 0;
        without_kept_versions(session, [&] {
            for (const std::string& name : tables)
                if (stored.contains(name)) rows += move.table(qualified(name));
            snapshots = move.snapshots(qualified(record_table<PricingHistory>().name));
        });
        spdlog::info(
            "Gespeicherte Zeiten aus der Zeitzone {} nach UTC umgerechnet ({} Zeilen, {} "
            "Verlaufseinträge)",
            zone, rows, snapshots);
    }
    set_upkeep_mark(session, STORED_TIMES_UTC_MARK, 1);
    session.commit();
}

}  // namespace zelmo::core
