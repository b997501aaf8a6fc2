#pragma once

#include <optional>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// The reads of the document output routes, each limited to one owner's rows. They return
// the stored columns as they are (ciphertext tokens), since the PDF cache key is made of
// them.
namespace zelmo::rendering::output {

// The owner's document R with that id, its columns followed by those of the owner's PDF
// settings (the lowest settings id; all null when the owner has none yet); no value for
// a missing or foreign document.
template <class R>
std::optional<core::SqlRow> document_and_pdf_settings_row(core::DbSession& session,
                                                          core::RecordId id, core::RecordId owner);

// Whether the owner has a document R with that id.
template <class R>
bool owner_has_document(core::DbSession& session, core::RecordId id, core::RecordId owner);

// Every stored column of the owner's text template with that id, or no value.
std::optional<core::SqlRow> owner_text_template_row(core::DbSession& session, core::RecordId id,
                                                    core::RecordId owner);

}  // namespace zelmo::rendering::output
