#include "app/core/records/sales_queries.h"

#include "app/core/db/database_url.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

template <class R>
std::vector<std::string> document_numbers_with_prefix(DbSession& session, RecordId owner,
                                                      std::string_view prefix) {
    std::vector<std::string> numbers;
    for (const auto& row :
         session.query("SELECT number FROM " + session.engine().table(record_table<R>().name) +
                           " WHERE owner_id = :owner_id AND number LIKE :pattern ESCAPE '\\'",
                       {owner, escape_like(prefix) + "%"}))
        if (auto number = row.text(0)) numbers.push_back(std::move(*number));
    return numbers;
}

template std::vector<std::string> document_numbers_with_prefix<Quote>(DbSession&, RecordId,
                                                                      std::string_view);
template std::vector<std::string> document_numbers_with_prefix<WorkOrder>(DbSession&, RecordId,
                                                                          std::string_view);
template std::vector<std::string> document_numbers_with_prefix<DeliveryNote>(DbSession&, RecordId,
                                                                             std::string_view);
template std::vector<std::string> document_numbers_with_prefix<Invoice>(DbSession&, RecordId,
                                                                        std::string_view);

std::vector<Customer> active_customers(DbSession& session, RecordId owner) {
    return find_records<Customer>(session,
                                  "owner_id = :owner_id AND is_active = :active"
                                  " ORDER BY created_at DESC, id DESC",
                                  {owner, true});
}

std::optional<Customer> active_customer(DbSession& session, RecordId owner, RecordId id) {
    auto rows = find_records<Customer>(
        session, "id = :id AND owner_id = :owner_id AND is_active = :active", {id, owner, true});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace zelmo::core
