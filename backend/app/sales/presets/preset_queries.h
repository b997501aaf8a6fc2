#pragma once

#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// The reads of the document presets, limited to one owner.
namespace zelmo::sales {

// The owner's active presets, newest first.
std::vector<core::DocumentPreset> document_preset_rows(core::DbSession& db, const core::User& user);

}  // namespace zelmo::sales
