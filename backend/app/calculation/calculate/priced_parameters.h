#pragma once

#include <optional>
#include <vector>

#include "app/calculation/calculate/kept_rows.h"
#include "app/calculation/catalogue/calculation_queries.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The parameters the calculate page and its preview price: the user's active ones among
// the ids, in the order of the ids (repeats kept), without their points, as
// parameter_rows_by_ids reads them. Each row is read as stored in one statement and read
// into its record once; while a parameter's stored row stays the same, its record is
// kept process-wide (any change of a field writes a fresh token or value). While the
// owner's catalogue stamp is the one at which a kept row was last found the same, the row
// is not read again.
// `stamp` is the owner's as catalogue_stamp read it before, with nothing written in the
// session since; no value reads every row.
std::vector<core::CalculationParameter> priced_parameter_rows(
    core::DbSession& session, const core::User& user, const std::vector<core::RecordId>& ids,
    const std::optional<core::CatalogueStamp>& stamp);

KeptRowStats priced_parameter_stats();
void clear_priced_parameters();

}  // namespace zelmo::calculation
