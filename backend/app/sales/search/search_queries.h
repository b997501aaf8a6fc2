#pragma once

#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::sales {

// All of the owner's documents of one kind, newest created_at first (ties: newest id
// first). The searched fields are enciphered, so callers filter after reading.
// R is core::Quote, core::WorkOrder, core::DeliveryNote or core::Invoice.
template <class R>
std::vector<R> newest_owner_documents(core::DbSession& db, core::RecordId owner);

}  // namespace zelmo::sales
