#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
// The change history reads every record of an owner through owner_records.
#include "app/core/records/owner_records.h"

namespace zelmo::core {

// The named queries of the calculation engine (parameter index, category lookups,
// search-key upkeep, change history). Every one is limited to the owner it is given;
// "no owner" means every owner. Lists come ordered by id unless said otherwise.

// ---- parameters ---------------------------------------------------------------

// The plain columns of one parameter, as the index reads them; nothing deciphered.
struct ParameterIndexColumns {
    RecordId id = 0;
    std::optional<std::string> category_label{};
    std::optional<std::string> type_label{};
    std::optional<std::string> category_index{};
    std::optional<std::string> type_index{};
    std::optional<std::string> search_index{};
    std::string parameter_role{};
};

// One counting query over the owner's active parameters of both roles.
std::int64_t count_active_parameters(DbSession& session, RecordId owner);
// The same count and, on PostgreSQL, the last transaction that changed one of the owner's
// parameters, categories or subcategories (0 before any; always 0 on SQLite): one query.
struct ParameterCatalogueState {
    std::int64_t active = 0;
    std::int64_t changed_by = 0;
};
ParameterCatalogueState parameter_catalogue_state(DbSession& session, RecordId owner);
// What the owner's catalogue (parameters, their curve points, categories, subcategories)
// was when a session read it: while a stamp read later is equal, none of it has changed,
// so rows read at the first may be used at the second without reading them. On SQLite the
// count of writing commits the session's transaction began after (no statement; no value
// once the session has written); on PostgreSQL the owner's change mark (one statement).
// Read it before the rows it stands for.
struct CatalogueStamp {
    std::uint64_t engine = 0;
    std::int64_t mark = 0;
    bool operator==(const CatalogueStamp&) const = default;
};
std::optional<CatalogueStamp> catalogue_stamp(DbSession& session, RecordId owner);
// Owners with their numbers of active parameters, highest first (then lowest owner id),
// at most `limit` of them.
std::vector<std::pair<RecordId, std::int64_t>> owners_by_active_parameter_count(DbSession& session,
                                                                                std::size_t limit);
// The index columns of the owner's active parameters, newest first (created_at, then id).
std::vector<ParameterIndexColumns> active_parameter_index_columns(DbSession& session,
                                                                  RecordId owner);
// The owner's active parameters (with points), by id.
std::vector<CalculationParameter> active_parameters(DbSession& session, RecordId owner);
std::vector<CalculationParameter> active_parameters_without_points(DbSession& session,
                                                                   RecordId owner);
// The owner's active parameters by id with their name, category and type alone.
std::vector<CalculationParameter> active_parameter_names(DbSession& session, RecordId owner);
std::vector<CalculationParameter> active_parameters_with_ids(DbSession& session, RecordId owner,
                                                             const std::vector<RecordId>& ids);
// The same without their points, for lists that show the parameters alone.
std::vector<CalculationParameter> active_parameters_with_ids_without_points(
    DbSession& session, RecordId owner, const std::vector<RecordId>& ids);
// Reads the points of the owner's parameters among these into them (by id, as stored);
// another owner's parameter is left as it is.
void load_curve_points(DbSession& session, RecordId owner,
                       const std::vector<CalculationParameter*>& parameters);
// The number of curve points of each of the owner's parameters among the ids; a parameter
// without points is missing from the map.
std::map<RecordId, std::int64_t> curve_point_counts(DbSession& session, RecordId owner,
                                                    const std::vector<RecordId>& ids);
// Any state.
std::vector<CalculationParameter> parameters_with_ids(DbSession& session, RecordId owner,
                                                      const std::vector<RecordId>& ids);
std::vector<CalculationParameter> active_parameters_with_category_keys(
    DbSession& session, RecordId owner, const std::vector<std::string>& keys);
// Parameters of any state with an empty search column or another index version.
std::vector<CalculationParameter> parameters_with_outdated_search_columns(
    DbSession& session, std::optional<RecordId> owner, std::int64_t version);

// ---- categories and subcategories ----------------------------------------------

std::vector<CalculationCategory> active_categories_oldest_first(DbSession& session, RecordId owner);
std::vector<CalculationSubcategory> active_subcategories_oldest_first(DbSession& session,
                                                                      RecordId owner);
// The first active category (lowest id) with this search key.
std::optional<CalculationCategory> active_category_with_key(DbSession& session, RecordId owner,
                                                            const std::string& name_key);
std::optional<CalculationSubcategory> active_subcategory_with_keys(DbSession& session,
                                                                   RecordId owner,
                                                                   const std::string& category_key,
                                                                   const std::string& name_key);
// Any state.
std::vector<CalculationCategory> categories_with_ids(DbSession& session, RecordId owner,
                                                     const std::vector<RecordId>& ids);
std::vector<CalculationCategory> categories_with_keys(DbSession& session, RecordId owner,
                                                      const std::vector<std::string>& keys);
std::vector<CalculationSubcategory> subcategories_with_ids(DbSession& session, RecordId owner,
                                                           const std::vector<RecordId>& ids,
                                                           bool active_only);
std::vector<CalculationSubcategory> subcategories_with_category_keys(
    DbSession& session, RecordId owner, const std::vector<std::string>& keys, bool active_only);
std::vector<CalculationCategory> categories_without_search_key(DbSession& session,
                                                               std::optional<RecordId> owner);
std::vector<CalculationSubcategory> subcategories_without_search_keys(
    DbSession& session, std::optional<RecordId> owner);

// ---- articles -------------------------------------------------------------------

std::vector<CalculationProduct> products_without_search_keys(DbSession& session,
                                                             std::optional<RecordId> owner);

// Writes only the plain search columns of a record whose refresh_search_fields ran.
void save_search_columns(DbSession& session, const CalculationParameter& record);
void save_search_columns(DbSession& session, const CalculationCategory& record);
void save_search_columns(DbSession& session, const CalculationSubcategory& record);
void save_search_columns(DbSession& session, const DescriptionParameter& record);
void save_search_columns(DbSession& session, const CalculationProduct& record);

// ---- every owner's records (search-key upkeep) --------------------------------------

// At most `limit` records of the whole table with ids above `after`, by id (children
// loaded). Defined for categories, subcategories, description parameters and articles.
template <class R>
std::vector<R> records_after_id(DbSession& session, RecordId after, std::int64_t limit);

}  // namespace zelmo::core
