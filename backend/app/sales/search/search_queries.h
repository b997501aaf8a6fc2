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

// The owner's active customers with only the fields the search matches (customer_search_values),
// newest first, deciphered outside the decipher cache (such records are never saved).
std::vector<core::Customer> active_customer_search_fields(core::DbSession& db,
                                                          core::RecordId owner);
// The same for the active ones among the customers `ids`, in no set order.
std::vector<core::Customer> active_customer_search_fields_among(
    core::DbSession& db, core::RecordId owner, const std::vector<core::RecordId>& ids);

}  // namespace zelmo::sales
