#pragma once

#include <vector>

#include "app/calculation/calculate/kept_rows.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The curves the calculate page and its preview price with. Each request reads the
// priced parameters' points as stored (ids and enciphered x and y, one statement); a
// parameter's points are deciphered once and kept, process-wide, while its stored rows
// stay the same. Writing a point always makes fresh tokens, so any change of a point, its
// parameter or the point list differs from what is kept and is read anew. Points come with
// id, parameter id, x and y; notes and times are not read (pricing uses neither).
// Parameters of another owner than `owner` keep their points untouched.
void load_priced_curves(core::DbSession& session, core::RecordId owner,
                        const std::vector<core::CalculationParameter*>& parameters);

// Hits and misses count parameters.
KeptRowStats priced_curve_stats();

// Empties the kept curves (a restored database; tests).
void clear_priced_curves();

}  // namespace zelmo::calculation
