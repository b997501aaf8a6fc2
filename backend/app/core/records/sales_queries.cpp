#include "app/core/records/sales_queries.h"

#include "app/core/db/database_url.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

template <class R>
std::vector<std::string> document_numbers_with_prefix(DbSession& session, RecordId owner,
                                                      std::string_view prefix, std::int64_t limit) {
    std::string sql = "SELECT number FROM " + session.engine().table(record_table<R>().name) +
                      " WHERE owner_id = :owner_id AND number LIKE :pattern ESCAPE '\\'";
    SqlParams params{owner, escape_like(prefix) + "%"};
    if (limit > 0) {
        const std::string rest = "LTRIM(SUBSTR(number, CAST(:start AS INTEGER)), '0')";
        sql += " ORDER BY LENGTH(" + rest + ") DESC, " +
               "LTRIM(SUBSTR(number, CAST(:start2 AS INTEGER)), '0') DESC LIMIT :limit";
        const auto start = static_cast<std::int64_t>(prefix.size()) + 1;
        params.emplace_back(start);
        params.emplace_back(start);
        params.emplace_back(limit);
    }
    std::vector<std::string> numbers;
    for (const auto& row : session.query(sql, params))
        if (auto number = row.text(0)) numbers.push_back(std::move(*number));
    return numbers;
}

template std::vector<std::string> document_numbers_with_prefix<Quote>(DbSession&, RecordId,
                                                                      std::string_view,
                                                                      std::int64_t);
template std::vector<std::string> document_numbers_with_prefix<WorkOrder>(DbSession&, RecordId,
                                                                          std::string_view,
                                                                          std::int64_t);
template std::vector<std::string> document_numbers_with_prefix<DeliveryNote>(DbSession&, RecordId,
                                                                             std::string_view,
                                                                             std::int64_t);
template std::vector<std::string> document_numbers_with_prefix<Invoice>(DbSession&, RecordId,
                                                                        std::string_view,
                                                                        std::int64_t);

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
