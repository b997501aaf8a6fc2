#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The reads of the catalogue pages (parameters, subparameter presets, description
// parameters). Every one is limited to the owner it is given, so an id of another
// user's record finds nothing.

// The owner's parameter with this id, active or not, with its points.
std::optional<core::CalculationParameter> owner_parameter(core::DbSession& session,
                                                          core::RecordId owner, core::RecordId id);
// The owner's calculation parameter with this id, active or not.
std::optional<core::CalculationParameter> owner_calculation_parameter(core::DbSession& session,
                                                                      core::RecordId owner,
                                                                      core::RecordId id);
// The search keys among `keys` that name one of the owner's parameters (any state, role).
std::vector<std::string> owner_parameter_name_keys(core::DbSession& session, core::RecordId owner,
                                                   const std::vector<std::string>& keys);

// Active presets, newest first (creation time, then id, both descending).
std::vector<core::CalculationSubparameterPreset> active_subparameter_presets(
    core::DbSession& session, core::RecordId owner);
std::optional<core::CalculationSubparameterPreset> owner_subparameter_preset(
    core::DbSession& session, core::RecordId owner, core::RecordId id, bool active_only);

// Active description parameters by sort order, then id.
std::vector<core::DescriptionParameter> active_description_parameters(core::DbSession& session,
                                                                      core::RecordId owner);
std::optional<core::DescriptionParameter> owner_description_parameter(core::DbSession& session,
                                                                      core::RecordId owner,
                                                                      core::RecordId id,
                                                                      bool active_only);
// The highest sort order among all the owner's description parameters, active or not.
std::optional<std::int64_t> highest_description_sort_order(core::DbSession& session,
                                                           core::RecordId owner);

}  // namespace zelmo::calculation
