#pragma once

#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/record_base.h"

namespace zelmo::sales {

// The ids of the owner's documents that point at a quote or a delivery note, in the
// database's order. The history writers reach them through the links registered at
// assembly (register_document_links), as the calculation layer names no sales table.
std::vector<core::RecordId> invoice_ids_with_quote(core::DbSession& session, core::RecordId owner,
                                                   core::RecordId quote);
std::vector<core::RecordId> work_order_ids_with_quote(core::DbSession& session,
                                                      core::RecordId owner, core::RecordId quote);
std::vector<core::RecordId> delivery_note_ids_with_quote(core::DbSession& session,
                                                         core::RecordId owner,
                                                         core::RecordId quote);
std::vector<core::RecordId> invoice_ids_with_delivery_note(core::DbSession& session,
                                                           core::RecordId owner,
                                                           core::RecordId delivery_note);

// Hands the four queries above to the history writers.
void register_document_links();

}  // namespace zelmo::sales
