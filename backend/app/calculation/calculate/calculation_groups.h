#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/pricing/formula_quantities.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// Calculation groups: the page's JSON under calculation_duplicates_json, each group a
// product of its own with articles and parameter instances, priced into one row.

inline constexpr std::size_t MAX_GROUPS_JSON_CHARACTERS = 1000000;
inline constexpr std::size_t MAX_GROUPS = 20;
inline constexpr std::size_t MAX_GROUP_INSTANCES = 100;

// The group rows of the groups JSON, limited to the user's active parameters and the
// given articles (with the lookup of their linked parameters).
nlohmann::ordered_json calculation_duplicate_items_from_json(
    core::DbSession& session, const core::User& user, std::string_view text,
    std::string_view currency, std::span<const core::CalculationProduct> articles,
    const ParameterLookup& article_parameters);

}  // namespace zelmo::calculation
