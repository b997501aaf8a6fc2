/*
 * Reads catalogue records for one owner, either as whole records through find_records or as a
 * single column through SQL built here. The owner id is bound in every query. Lookups by id share
 * owner_record, which returns an empty optional when nothing matches.
 */
#include "app/calculation/catalogue/parameter_queries.h"

#include <span>

#include "app/core/db/bound_list.h"
#include "app/core/records/record_store.h"

namespace zelmo::calculation {

using namespace zelmo::core;

namespace {

// The placeholder names in these conditions must match the names bound by the functions below.
constexpr const char* OWNER_RECORD_WITH_ID = "owner_id = :owner_id AND id = :id";
constexpr const char* ACTIVE_OWNER_RECORD_WITH_ID =
    "owner_id = :owner_id AND id = :id AND is_active = :active";
// The id settles the order of presets created at the same moment, so the list does not change
// between two reads. The sort order of the descriptions below is backed by the id in the same way.
constexpr const char* ACTIVE_PRESETS_NEWEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC";
constexpr const char* ACTIVE_DESCRIPTIONS_IN_ORDER =
    "owner_id = :owner_id AND is_active = :active ORDER BY sort_order, id";

// Takes the rows by value so that the first one can be moved out instead of copied.
template <class R>
std::optional<R> first_of(std::vector<R> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// With active_only an inactive record is treated as not found. The value for :active is bound only
// in the query that names it.
template <class R>
std::optional<R> owner_record(DbSession& session, RecordId owner, RecordId id, bool active_only) {
    if (active_only)
        return first_of(find_records<R>(session, ACTIVE_OWNER_RECORD_WITH_ID,
                                        {{"owner_id", owner}, {"id", id}, {"active", true}}));
    return first_of(
        find_records<R>(session, OWNER_RECORD_WITH_ID, {{"owner_id", owner}, {"id", id}}));
}

}  // namespace

std::optional<CalculationParameter> owner_parameter(DbSession& session, RecordId owner,
                                                    RecordId id) {
    return owner_record<CalculationParameter>(session, owner, id, false);
}

// An information parameter is reported as not found, so a caller cannot take it for one to
// calculate with.
std::optional<CalculationParameter> owner_calculation_parameter(DbSession& session, RecordId owner,
                                                                RecordId id) {
    auto found = owner_parameter(session, owner, id);
    if (!found || found->is_information()) return std::nullopt;
    return found;
}

// Gives one entry per matching parameter, not per key: two parameters with the same key yield it
// twice. No order is promised, so callers should search the result or put it into a set.
std::vector<std::string> owner_parameter_name_keys(DbSession& session, RecordId owner,
                                                   const std::vector<std::string>& keys) {
    std::vector<std::string> found;
    // Without keys the statement would end in an empty IN list, which standard SQL does not allow.
    if (keys.empty()) return found;
    std::string sql = "SELECT name_index FROM " +
                      session.engine().table(record_table<CalculationParameter>().name) +
                      // Either state counts; naming both lets the (owner, state, key)
                      // index seek the keys instead of reading the owner's whole list.
                      " WHERE owner_id = :owner_id AND is_active IN (:active, :inactive)"
                      " AND name_index IN (";
    NamedValues params{{"owner_id", owner}, {"active", true}, {"inactive", false}};
    // Has to run before the query, because it supplies the placeholders for the text and is handed
    // params for their values. The closing bracket is added in the query call.
    sql += bound_list("k", std::span<const std::string>(keys), params);
    for (const auto& row : session.query(sql + ")", params))
        if (auto key = row.text(0)) found.push_back(*key);
    return found;
}

std::vector<CalculationSubparameterPreset> active_subparameter_presets(DbSession& session,
                                                                       RecordId owner) {
    return find_records<CalculationSubparameterPreset>(session, ACTIVE_PRESETS_NEWEST_FIRST,
                                                       {{"owner_id", owner}, {"active", true}});
}

std::optional<CalculationSubparameterPreset> owner_subparameter_preset(DbSession& session,
                                                                       RecordId owner, RecordId id,
                                                                       bool active_only) {
    return owner_record<CalculationSubparameterPreset>(session, owner, id, active_only);
}

std::vector<DescriptionParameter> active_description_parameters(DbSession& session,
                                                                RecordId owner) {
    return find_records<DescriptionParameter>(session, ACTIVE_DESCRIPTIONS_IN_ORDER,
                                              {{"owner_id", owner}, {"active", true}});
}

std::optional<DescriptionParameter> owner_description_parameter(DbSession& session, RecordId owner,
                                                                RecordId id, bool active_only) {
    return owner_record<DescriptionParameter>(session, owner, id, active_only);
}

// Inactive records count too, so a number derived from the result does not collide with one that
// is merely switched off.
std::optional<std::int64_t> highest_description_sort_order(DbSession& session, RecordId owner) {
    auto row =
        session.query_one("SELECT MAX(sort_order) FROM " +
                              session.engine().table(record_table<DescriptionParameter>().name) +
                              " WHERE owner_id = :owner_id",
                          {{"owner_id", owner}});
    // MAX over no rows still returns one row, holding NULL. Getting a row therefore does not mean
    // that the owner has a description parameter.
    if (!row) return std::nullopt;
    return row->integer(0);
}

}  // namespace zelmo::calculation
