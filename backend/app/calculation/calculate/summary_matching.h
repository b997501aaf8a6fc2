#pragma once

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"

namespace zelmo::calculation {

// The formula_ keys parsed back from a stored row's summary (formula_summary.*), for the
// quote re-calculated: time and sheet yield only, matched by PCRE2 in any case and with a
// decimal comma read as a point; the sheet's option is found by its case-folded name.
nlohmann::ordered_json formula_source_from_item(const core::CalculationParameter& parameter,
                                                const nlohmann::ordered_json& row);

}  // namespace zelmo::calculation
