/*
 * Reads customers for the sales documents, with the owner and the active flag in each WHERE
 * clause, so a foreign or inactive customer looks the same as a missing one.
 */
#include "app/core/records/sales_queries.h"

#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

// The id breaks ties between equal creation times, which keeps the order stable from call to call.
constexpr std::string_view ACTIVE_CUSTOMERS_NEWEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC";
constexpr std::string_view OWNER_ACTIVE_CUSTOMER =
    "id = :id AND owner_id = :owner_id AND is_active = :active";

}  // namespace

std::vector<Customer> active_customers(DbSession& session, RecordId owner) {
    return find_records<Customer>(session, ACTIVE_CUSTOMERS_NEWEST_FIRST,
                                  {{"owner_id", owner}, {"active", true}});
}

std::optional<Customer> active_customer(DbSession& session, RecordId owner, RecordId id) {
    auto rows = find_records<Customer>(session, OWNER_ACTIVE_CUSTOMER,
                                       {{"id", id}, {"owner_id", owner}, {"active", true}});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace zelmo::core
