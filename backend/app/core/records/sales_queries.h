#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// The named queries of the sales documents.
namespace zelmo::core {

// The numbers of the owner's records of R's table that begin with the prefix
// (R: Quote, WorkOrder, DeliveryNote or Invoice). With a limit only the first that
// many, the largest rest after the prefix first: by its length without leading zeros,
// then by its text, which orders rests of digits by their value.
template <class R>
std::vector<std::string> document_numbers_with_prefix(DbSession& session, RecordId owner,
                                                      std::string_view prefix,
                                                      std::int64_t limit = 0);

// The owner's active customers, newest first.
std::vector<Customer> active_customers(DbSession& session, RecordId owner);
// The owner's active customer with this id, or no value.
std::optional<Customer> active_customer(DbSession& session, RecordId owner, RecordId id);

}  // namespace zelmo::core
