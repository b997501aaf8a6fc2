#include "app/sales/customers/customer_queries.h"

#include <string>
#include <string_view>

#include "app/core/crypto/field_encryption.h"
#include "app/core/records/record_store.h"
#include "app/core/records/sales_queries.h"
#include "app/sales/customers/customer_keys.h"
#include "app/sales/search/search_queries.h"

namespace zelmo::sales {

namespace {

constexpr std::string_view OWNER_CUSTOMER = "id = :id AND owner_id = :owner_id";
constexpr std::string_view LINKED_NEWEST_FIRST =
    "owner_id = :owner_id AND customer_id = :customer_id ORDER BY created_at DESC, id DESC";

}  // namespace

std::string CustomerNameRow::name() const {
    return core::decrypt_text(
        name_token ? std::optional<std::string_view>(*name_token) : std::nullopt, "Kunde");
}

std::string CustomerNameRow::email() const {
    return core::decrypt_text(email_token ? std::optional<std::string_view>(*email_token)
                                          : std::nullopt);
}

std::vector<CustomerNameRow> active_customers_named(core::DbSession& db, core::RecordId owner,
                                                    std::string_view name) {
    const std::string table = db.engine().table(core::record_table<core::Customer>().name);
    // Two look-ups of the (owner_id, name_key) index, never a scan of the owner's list.
    const std::string sql =
        "SELECT id, name_encrypted, email_encrypted, created_at FROM " + table +
        " WHERE owner_id = :o1 AND name_key = :key AND is_active = :a1"
        " UNION ALL SELECT id, name_encrypted, email_encrypted, created_at FROM " +
        table +
        " WHERE owner_id = :o2 AND name_key IS NULL AND is_active = :a2"
        " ORDER BY created_at DESC, id DESC";
    std::vector<CustomerNameRow> rows;
    for (const auto& row : db.query(sql, {owner, core::customer_name_key(name), true, owner, true}))
        rows.push_back({row.integer(0).value_or(0), row.text(1), row.text(2)});
    return rows;
}

std::optional<core::Customer> owner_customer(core::DbSession& db, core::RecordId owner,
                                             core::RecordId id) {
    auto found = core::find_records<core::Customer>(db, OWNER_CUSTOMER, {id, owner});
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::optional<core::Customer> active_owner_customer(core::DbSession& db, core::RecordId owner,
                                                    core::RecordId id) {
    return core::active_customer(db, owner, id);
}

std::vector<core::Quote> customer_quotes(core::DbSession& db, core::RecordId owner,
                                         core::RecordId customer) {
    return core::find_records<core::Quote>(db, LINKED_NEWEST_FIRST, {owner, customer});
}

std::vector<core::WorkOrder> customer_work_orders(core::DbSession& db, core::RecordId owner,
                                                  core::RecordId customer) {
    return core::find_records<core::WorkOrder>(db, LINKED_NEWEST_FIRST, {owner, customer});
}

std::vector<core::DeliveryNote> customer_deliveries(core::DbSession& db, core::RecordId owner,
                                                    const core::Customer& customer) {
    const std::string wanted = customer_match_key(customer.name);
    std::vector<core::DeliveryNote> matching;
    for (auto& note : newest_owner_documents<core::DeliveryNote>(db, owner)) {
        if (customer_match_key(note.customer) == wanted) matching.push_back(std::move(note));
    }
    return matching;
}

}  // namespace zelmo::sales
