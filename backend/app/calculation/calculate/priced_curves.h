#pragma once

#include <optional>
#include <vector>

#include "app/calculation/calculate/kept_rows.h"
#include "app/calculation/catalogue/calculation_queries.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The curves the calculate page and its preview price with. A parameter's points are
// deciphered once and kept, process-wide, with the stored rows they were read from. While
// the owner's catalogue stamp is the one at which the rows were last found the same,
// the kept points are used without reading; otherwise the priced parameters' points are
// read as stored (ids and enciphered x and y, one statement) and the kept ones used only
// where the rows are the same. Writing a point always makes fresh tokens, so any change of
// a point, its parameter or the point list differs from what is kept and is read anew.
// Points come with id, parameter id, x and y; notes and times are not read (pricing uses
// neither). Parameters of another owner than `owner` keep their points untouched.
// `stamp` is the owner's as catalogue_stamp read it before, with nothing written in the
// session since; no value reads every curve.
void load_priced_curves(core::DbSession& session, core::RecordId owner,
                        const std::vector<core::CalculationParameter*>& parameters,
                        const std::optional<core::CatalogueStamp>& stamp);

// Hits and misses count parameters.
KeptRowStats priced_curve_stats();

// Empties the kept curves (a restored database; tests).
void clear_priced_curves();

}  // namespace zelmo::calculation
