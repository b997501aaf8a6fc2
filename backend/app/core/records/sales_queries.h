#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// The named queries of the sales documents.
namespace zelmo::core {

// The owner's active customers, newest first.
std::vector<Customer> active_customers(DbSession& session, RecordId owner);
// The owner's active customer with this id, or no value.
std::optional<Customer> active_customer(DbSession& session, RecordId owner, RecordId id);

}  // namespace zelmo::core
