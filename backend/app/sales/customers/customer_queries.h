#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
    std::optional<core::DateTime> created_at;
    std::string name() const;
    std::string email() const;
};
// The owner's active customers that may bear the name, newest first: those whose stored
// name key is the name's, and any not keyed yet. Only the id and the two enciphered
// fields are read; the caller compares the deciphered names, so a key that collides or
// is stale never matches another customer.
std::vector<CustomerNameRow> active_customers_named(core::DbSession& db, core::RecordId owner,
                                                    std::string_view name);
// The same for many names at once: one statement per BOUND_LIST_BATCH distinct keys.
std::vector<CustomerNameRow> active_customers_named(core::DbSession& db, core::RecordId owner,
                                                    const std::vector<std::string>& names);

// The owner's active customers: how many, one page of the list (newest first, only the
// name, contact, e-mail and phone read; such records are never saved), the ids in list
// order, and the records of some of those ids in the order given.
std::int64_t count_active_customers(core::DbSession& db, core::RecordId owner);
std::vector<core::Customer> active_customers_page(core::DbSession& db, core::RecordId owner,
                                                  std::size_t offset, std::size_t limit);
std::vector<core::RecordId> active_customer_ids(core::DbSession& db, core::RecordId owner);
std::vector<core::Customer> active_customers_by_ids(core::DbSession& db, core::RecordId owner,
                                                    std::span<const core::RecordId> ids);
// The owner's newest active customers, at most `limit`, with their names only (never
// to be saved).
std::vector<core::Customer> newest_active_customers(core::DbSession& db, core::RecordId owner,
                                                    std::size_t limit);
// The active customers a typed text suggests, at most `limit`: those whose name is the
// text (through the name key) first, then those whose name holds it (text_matches),
// newest first. Names are deciphered a batch at a time until enough are found.
std::vector<core::Customer> customers_suggested(core::DbSession& db, core::RecordId owner,
                                                std::string_view typed, std::size_t limit);

// The owner's quotes and work orders linked to the customer, newest first.
std::vector<core::Quote> customer_quotes(core::DbSession& db, core::RecordId owner,
                                         core::RecordId customer);
std::vector<core::WorkOrder> customer_work_orders(core::DbSession& db, core::RecordId owner,
                                                  core::RecordId customer);
// The owner's delivery notes made out to the customer's name (they carry no link):
// stripped, lower-cased names equal (match_key); newest first, with their number, title and
// created time only (the rows of the customer's page; never saved).
std::vector<core::DeliveryNote> customer_deliveries(core::DbSession& db, core::RecordId owner,
                                                    const core::Customer& customer);

}  // namespace zelmo::sales
