#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// An active customer as a form's name is matched against: the name and e-mail address
// as stored (enciphered), deciphered on demand.
struct CustomerNameRow {
    core::RecordId id = 0;
    std::optional<std::string> name_token;
    std::optional<std::string> email_token;
    std::string name() const;
    std::string email() const;
};
// The owner's active customers that may bear the name, newest first: those whose stored
// name key is the name's, and any not keyed yet. Only the id and the two enciphered
// fields are read; the caller compares the deciphered names, so a key that collides or
// is stale never matches another customer.
std::vector<CustomerNameRow> active_customers_named(core::DbSession& db, core::RecordId owner,
                                                    std::string_view name);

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
