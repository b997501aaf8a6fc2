#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// History entries that hold only what one change touches: one parameter, the
// creation of a parameter, or the category assignments. All are filed under
// "parameters" (version 4), mark the user's parameter index stale, add and flush
// their entry in the caller's session and never commit.

core::PricingHistory create_parameter_history_snapshot(core::DbSession& session,
                                                       const core::User& user,
                                                       std::string_view label,
                                                       const core::CalculationParameter& parameter,
                                                       std::string_view source = "manual");

// For the id of the new, already flushed parameter.
core::PricingHistory create_parameter_creation_history_snapshot(core::DbSession& session,
                                                                const core::User& user,
                                                                std::string_view label,
                                                                core::RecordId parameter_id,
                                                                std::string_view source = "manual");

// Names select by search key; ids (a JSON list whose entries are read as whole
// numbers, unreadable ones dropped) take the place of the names when given.
using NameList = std::optional<std::vector<std::string>>;
using IdList = std::optional<nlohmann::ordered_json>;

core::PricingHistory create_category_assignment_history_snapshot(
    core::DbSession& session, const core::User& user, std::string_view label,
    const NameList& category_names, const IdList& parameter_ids = std::nullopt,
    const IdList& category_ids = std::nullopt, const IdList& subcategory_ids = std::nullopt,
    std::string_view source = "manual");

std::vector<core::CalculationCategory> category_assignment_category_rows(core::DbSession& session,
                                                                         const core::User& user,
                                                                         const NameList& names,
                                                                         const IdList& ids);
std::vector<core::CalculationSubcategory> category_assignment_subcategory_rows(
    core::DbSession& session, const core::User& user, const NameList& names, const IdList& ids,
    bool active_only = false);
// Only active parameters.
std::vector<core::CalculationParameter> category_assignment_parameter_rows(core::DbSession& session,
                                                                           const core::User& user,
                                                                           const NameList& names,
                                                                           const IdList& ids);

}  // namespace zelmo::calculation
