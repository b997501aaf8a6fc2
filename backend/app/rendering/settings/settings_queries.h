#pragma once

#include <optional>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// The records the PDF settings page reads.
namespace zelmo::rendering::settings {

// The owner's active text templates, newest first.
std::vector<core::TextTemplate> text_template_rows(core::DbSession& session,
                                                   const core::User& user);
// The owner's template with this id, active or not.
std::optional<core::TextTemplate> owned_text_template(core::DbSession& session,
                                                      const core::User& user, core::RecordId id);
// The owner's active template with this id.
std::optional<core::TextTemplate> active_text_template(core::DbSession& session,
                                                       const core::User& user, core::RecordId id);
// The owner's PDF settings that link the template as the quote text template.
std::vector<core::PdfSettings> settings_linking_template(core::DbSession& session,
                                                         const core::User& user,
                                                         core::RecordId template_id);

}  // namespace zelmo::rendering::settings
