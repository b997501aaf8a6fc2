#pragma once

#include <optional>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::sales {

// The owner's customer with the id, active or not; none for another owner's id.
std::optional<core::Customer> owner_customer(core::DbSession& db, core::RecordId owner,
                                             core::RecordId id);
// The same, only when it is active.
std::optional<core::Customer> active_owner_customer(core::DbSession& db, core::RecordId owner,
                                                    core::RecordId id);

// The owner's quotes and work orders linked to the customer, newest first.
std::vector<core::Quote> customer_quotes(core::DbSession& db, core::RecordId owner,
                                         core::RecordId customer);
std::vector<core::WorkOrder> customer_work_orders(core::DbSession& db, core::RecordId owner,
                                                  core::RecordId customer);
// The owner's delivery notes made out to the customer's name (they carry no link):
// stripped, lower-cased names equal; newest first.
std::vector<core::DeliveryNote> customer_deliveries(core::DbSession& db, core::RecordId owner,
                                                    const core::Customer& customer);

}  // namespace zelmo::sales
