#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The reads and bulk writes of the catalogue exchange. Every read names only what the
// exchange uses: parameters come without their points, and points with their quantity,
// price and note only, so a whole catalogue is read with few statements and no field
// deciphered twice.

// x, y and note of the points of these parameters (id and time are not read), each
// parameter's in ascending point id order; a parameter without points is missing.
std::map<core::RecordId, std::vector<core::CurvePoint>> points_of_parameters(
    core::DbSession& session, const std::set<core::RecordId>& parameter_ids);

// What the export needs of every active parameter: the categories and the links name
// the parameters by these.
struct ParameterName {
    core::RecordId id = 0;
    std::string name;
    std::string category;
    std::string parameter_type;
};
// The owner's active parameters' names, categories and types (as their records read
// them), by id, read a page at a time so that no more than a page's records are held.
std::vector<ParameterName> active_parameter_names_by_id(core::DbSession& session,
                                                        core::RecordId owner);

// The owner's active articles with their links, by id.
std::vector<core::CalculationProduct> active_products_with_links(core::DbSession& session,
                                                                 core::RecordId owner);
// Every article of the owner, deactivated ones too, without links, by id.
std::vector<core::CalculationProduct> all_products_without_links(core::DbSession& session,
                                                                 core::RecordId owner);

// The tables whose rows an import removes by a list of ids.
enum class BulkDelete {
    points_of_parameters,  // curve points by parameter_id
    links_of_products,     // article links by product_id
};
// Deletes the rows whose column holds one of the ids, the ids ascending, 500 to a statement.
void delete_rows_in_batches(core::DbSession& session, BulkDelete rows,
                            const std::set<core::RecordId>& ids);

// Sets (or, without a value, clears) the linked parameter of the owner's parameter.
void set_linked_parameter(core::DbSession& session, core::RecordId owner,
                          core::RecordId parameter_id, std::optional<core::RecordId> linked);

}  // namespace zelmo::calculation
