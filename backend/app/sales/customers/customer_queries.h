#pragma once

#include <optional>
#include <string>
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
// The owner's active customers in the order of the customer list (newest first),
// without the other fields, so that matching a name deciphers one field per customer.
std::vector<CustomerNameRow> active_customer_names(core::DbSession& db, core::RecordId owner);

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
