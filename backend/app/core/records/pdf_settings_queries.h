#pragma once

#include <optional>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// The reads of the settings records, limited to one owner.
namespace zelmo::core {

// The owner's PDF settings (the lowest id should an owner ever hold two rows), or no value.
std::optional<PdfSettings> first_pdf_settings_of_owner(DbSession& session, RecordId owner);

}  // namespace zelmo::core
