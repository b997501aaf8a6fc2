#pragma once

#include "app/core/records/formula_types.h"

namespace zelmo::calculation {

// One row of a fixed choice table (curve methods, calculation modes, formula types);
// the core's type, as the formula types are the parameter record's.
using ChoiceEntry = core::ChoiceEntry;

}  // namespace zelmo::calculation
