#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The reads of the calculate page beside the parameter index and the articles. Every one
// is limited to the owner it is given, so another user's id finds nothing.

// The owner's active parameters with these ids as their rows store them (every column of
// the record, tokens still enciphered), by id.
std::vector<core::SqlRow> active_parameter_rows(core::DbSession& session, core::RecordId owner,
                                                const std::vector<core::RecordId>& ids);

// A curve point as its row stores it: x and y still enciphered.
struct StoredCurvePoint {
    core::RecordId parameter_id = 0;
    core::RecordId id = 0;
    std::string x_token;
    std::string y_token;
};
// The stored points of the owner's parameters with these ids, by parameter, then by id
// (the order the record store loads a parameter's points in).
std::vector<StoredCurvePoint> stored_curve_points(core::DbSession& session, core::RecordId owner,
                                                  const std::vector<core::RecordId>& parameter_ids);

}  // namespace zelmo::calculation
