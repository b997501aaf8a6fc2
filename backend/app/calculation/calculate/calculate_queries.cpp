#include "app/calculation/calculate/calculate_queries.h"

#include <algorithm>
#include <utility>

#include "app/core/db/bound_list.h"
#include "app/core/db/named_values.h"
#include "app/core/db/schema.h"
#include "app/core/records/record_store.h"

namespace zelmo::calculation {

using namespace zelmo::core;

namespace {

// {points} and {parameters} are our table names, {ids} the bound id list.
constexpr std::string_view OWNER_POINTS_OF_PARAMETERS =
    "SELECT parameter_id, id, x_encrypted, y_encrypted FROM {points}"
    " WHERE parameter_id IN (SELECT id FROM {parameters}"
    " WHERE owner_id = :owner_id AND id IN ({ids})) ORDER BY parameter_id, id";
// The statement the record store reads these parameters with, so both share one plan.
constexpr std::string_view ACTIVE_PARAMETERS_WITH_IDS =
    "SELECT {columns} FROM {parameters} WHERE owner_id = :owner_id AND is_active = :active"
    " AND id IN ({ids}) ORDER BY id";

std::string replaced(std::string text, std::string_view marker, std::string_view by) {
    if (const auto at = text.find(marker); at != std::string::npos)
        text.replace(at, marker.size(), by);
    return text;
}

// A token cell as stored; no value reads as the empty token, which deciphers to nothing.
std::string token_cell(SqlRow& row, std::size_t i) {
    if (auto* text = std::get_if<std::string>(&row.values.at(i))) return std::move(*text);
    return row.text(i).value_or("");
}

}  // namespace

namespace {

// The rows of the statement for each 500 of the ids (ascending), bound in {ids} as :v0,
// :v1, ... beside the other values.
std::vector<SqlRow> rows_for_ids(DbSession& session, const std::string& sql,
                                 const NamedValues& values, std::vector<RecordId> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<SqlRow> out;
    for (std::size_t start = 0; start < ids.size(); start += BOUND_LIST_BATCH) {
        NamedValues batch = values;
        const std::string list = bound_list("v", bound_batch(ids, start), batch);
        auto rows = session.query(replaced(sql, "{ids}", list), batch);
        if (out.empty()) {
            out = std::move(rows);
        } else {
            for (auto& row : rows) out.push_back(std::move(row));
        }
    }
    return out;
}

}  // namespace

std::vector<SqlRow> active_parameter_rows(DbSession& session, RecordId owner,
                                          const std::vector<RecordId>& ids) {
    const TableDef& table = record_table<CalculationParameter>();
    const std::string sql = replaced(
        replaced(std::string(ACTIVE_PARAMETERS_WITH_IDS), "{columns}", select_columns_sql(table)),
        "{parameters}", session.engine().table(table.name));
    return rows_for_ids(session, sql, {{"owner_id", owner}, {"active", true}}, ids);
}

std::vector<StoredCurvePoint> stored_curve_points(DbSession& session, RecordId owner,
                                                  const std::vector<RecordId>& parameter_ids) {
    const std::string sql =
        replaced(replaced(std::string(OWNER_POINTS_OF_PARAMETERS), "{points}",
                          session.engine().table(record_table<CurvePoint>().name)),
                 "{parameters}", session.engine().table(record_table<CalculationParameter>().name));
    std::vector<StoredCurvePoint> out;
    for (auto& row : rows_for_ids(session, sql, {{"owner_id", owner}}, parameter_ids))
        out.push_back({.parameter_id = row.integer(0).value_or(0),
                       .id = row.integer(1).value_or(0),
                       .x_token = token_cell(row, 2),
                       .y_token = token_cell(row, 3)});
    return out;
}

}  // namespace zelmo::calculation
