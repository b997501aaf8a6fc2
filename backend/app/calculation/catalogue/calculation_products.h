#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// A parameter-priced article made from a calculation: the given parameters, in
// their order, that are no information parameters and whose quantity is above 0,
// each linked with its quantity as the factor. No article without a name (after
// stripping) or without such a parameter, and then nothing is stored. Writes the
// history entry "Vor Artikel aus Kalkulation erstellen: <name>" (area products)
// first, saves the article with its links and marks the user's parameter index;
// the caller commits.
std::optional<core::CalculationProduct> create_calculation_product_from_parameters(
    core::DbSession& session, const core::User& user, const std::string& name,
    const std::vector<core::CalculationParameter>& parameters,
    const std::map<core::RecordId, double>& quantities, double base_quantity = 1.0);

}  // namespace zelmo::calculation
