#include "app/calculation/catalogue/exchange_queries.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"

namespace zelmo::calculation {

using namespace zelmo::core;

namespace {

constexpr const char* ACTIVE_OF_OWNER_BY_ID =
    "owner_id = :owner_id AND is_active = :active ORDER BY id";
constexpr const char* ALL_OF_OWNER_BY_ID = "owner_id = :owner_id ORDER BY id";

// The statements name their tables in braces and end in an id list, {ids}; both are put
// in when they run (the tables are ours, the ids always bound).
constexpr std::string_view POINTS_OF_PARAMETERS =
    "SELECT parameter_id, x_encrypted, y_encrypted, note_encrypted FROM {points}"
    " WHERE parameter_id IN ({ids}) ORDER BY id";
constexpr std::string_view DELETE_POINTS_OF_PARAMETERS =
    "DELETE FROM {points} WHERE parameter_id IN ({ids})";
constexpr std::string_view DELETE_LINKS_OF_PRODUCTS =
    "DELETE FROM {links} WHERE product_id IN ({ids})";
constexpr std::string_view SET_LINKED_PARAMETER =
    "UPDATE {parameters} SET linked_parameter_id = :linked WHERE id = :id AND owner_id = :owner";

constexpr std::size_t IDS_PER_STATEMENT = 500;

std::string with_tables(DbSession& session, std::string_view statement) {
    const std::pair<std::string_view, std::string> tables[] = {
        {"{points}", session.engine().table(record_table<CurvePoint>().name)},
        {"{links}", session.engine().table(record_table<CalculationProductParameter>().name)},
        {"{parameters}", session.engine().table(record_table<CalculationParameter>().name)},
    };
    std::string sql(statement);
    for (const auto& [marker, table] : tables)
        if (const auto at = sql.find(marker); at != std::string::npos)
            sql.replace(at, marker.size(), table);
    return sql;
}

// Runs the statement once for every 500 of the ids (ascending), each bound in {ids}.
template <class Run>
void for_id_batches(DbSession& session, std::string_view statement, const std::set<RecordId>& ids,
                    Run run) {
    const std::string sql = with_tables(session, statement);
    const auto at = sql.find("{ids}");
    const std::vector<RecordId> sorted(ids.begin(), ids.end());
    for (std::size_t start = 0; start < sorted.size(); start += IDS_PER_STATEMENT) {
        std::string list;
        SqlParams params;
        for (std::size_t i = start; i < std::min(sorted.size(), start + IDS_PER_STATEMENT); ++i) {
            list += (list.empty() ? ":p" : ", :p") + std::to_string(i - start);
            params.emplace_back(sorted[i]);
        }
        run(std::string(sql).replace(at, 5, list), params);
    }
}

std::string deciphered_cell(const SqlRow& row, std::size_t i) {
    if (const auto* token = std::get_if<std::string>(&row.values.at(i)))
        return decrypt_text(std::string_view(*token));
    const auto text = row.text(i);
    return decrypt_text(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// A point's number as its record reads it: empty or unreadable is 0.
double point_number(const SqlRow& row, std::size_t i) {
    const std::string plain = deciphered_cell(row, i);
    return plain.empty() ? 0.0 : parse_number(plain).value_or(0.0);
}

}  // namespace

std::map<RecordId, std::vector<CurvePoint>> points_of_parameters(
    DbSession& session, const std::set<RecordId>& parameter_ids) {
    std::map<RecordId, std::vector<CurvePoint>> points;
    for_id_batches(session, POINTS_OF_PARAMETERS, parameter_ids,
                   [&](const std::string& sql, const SqlParams& params) {
                       for (const auto& row : session.query(sql, params)) {
                           const RecordId parameter = row.integer(0).value_or(0);
                           points[parameter].push_back(CurvePoint{
                               .parameter_id = parameter,
                               .x_value = point_number(row, 1),
                               .y_value = point_number(row, 2),
                               .note = deciphered_cell(row, 3),
                           });
                       }
                   });
    return points;
}

std::vector<CalculationProduct> active_products_with_links(DbSession& session, RecordId owner) {
    return find_records<CalculationProduct>(session, ACTIVE_OF_OWNER_BY_ID, {owner, true});
}

std::vector<CalculationProduct> all_products_without_links(DbSession& session, RecordId owner) {
    return find_records_without_children<CalculationProduct>(session, ALL_OF_OWNER_BY_ID, {owner});
}

void delete_rows_in_batches(DbSession& session, BulkDelete rows, const std::set<RecordId>& ids) {
    const std::string_view statement = rows == BulkDelete::points_of_parameters
                                           ? DELETE_POINTS_OF_PARAMETERS
                                           : DELETE_LINKS_OF_PRODUCTS;
    for_id_batches(session, statement, ids, [&](const std::string& sql, const SqlParams& params) {
        session.execute(sql, params);
    });
}

void set_linked_parameter(DbSession& session, RecordId owner, RecordId parameter_id,
                          std::optional<RecordId> linked) {
    session.execute(with_tables(session, SET_LINKED_PARAMETER),
                    {linked ? SqlValue(*linked) : SqlValue(), parameter_id, owner});
}

}  // namespace zelmo::calculation
