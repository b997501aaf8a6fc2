#pragma once

#include <optional>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The reads of the calculate page beside the parameter index and the articles. Every one
// is limited to the owner it is given, so another user's id finds nothing.

// Active document presets, newest first (creation time, then id, both descending).
std::vector<core::DocumentPreset> active_document_presets(core::DbSession& session,
                                                          core::RecordId owner);
// The owner's quote with this id.
std::optional<core::Quote> owner_quote(core::DbSession& session, core::RecordId owner,
                                       core::RecordId id);

}  // namespace zelmo::calculation
