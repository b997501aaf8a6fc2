#pragma once

#include <string_view>
#include <vector>

#include "app/core/db/engine.h"

namespace zelmo::sales {

// The ids of the owner's documents of one kind (an invoice, work order or delivery note)
// whose link column (`quote_id`, `delivery_note_id`: a name from the code, never from a
// request) names the target document.
template <class R>
std::vector<core::RecordId> document_ids_linked_to(core::DbSession& session,
                                                   std::string_view link_column,
                                                   core::RecordId owner, core::RecordId target);

}  // namespace zelmo::sales
