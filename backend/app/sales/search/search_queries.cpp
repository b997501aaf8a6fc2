#include "app/sales/search/search_queries.h"

#include <array>
#include <iterator>
#include <string_view>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/bound_list.h"
#include "app/core/db/named_values.h"
#include "app/core/records/record_store.h"

namespace zelmo::sales {

namespace {

constexpr std::string_view OWNER_NEWEST_FIRST =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC";
constexpr std::string_view ACTIVE_NEWEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC";
constexpr std::string_view ACTIVE_AMONG = "owner_id = :owner_id AND is_active = :active AND id IN ";
constexpr std::array<std::string_view, 6> CUSTOMER_SEARCH_COLUMNS{
    "name_encrypted",  "address_encrypted", "contact_encrypted",
    "email_encrypted", "phone_encrypted",   "notes_encrypted"};

}  // namespace

template <class R>
std::vector<R> newest_owner_documents(core::DbSession& db, core::RecordId owner) {
    return core::find_records<R>(db, OWNER_NEWEST_FIRST, {{"owner_id", owner}});
}

template std::vector<core::Quote> newest_owner_documents(core::DbSession&, core::RecordId);
template std::vector<core::WorkOrder> newest_owner_documents(core::DbSession&, core::RecordId);
template std::vector<core::DeliveryNote> newest_owner_documents(core::DbSession&, core::RecordId);
template std::vector<core::Invoice> newest_owner_documents(core::DbSession&, core::RecordId);

std::vector<core::Customer> active_customer_search_fields(core::DbSession& db,
                                                          core::RecordId owner) {
    // All of them are read once and kept as match keys: the decipher cache keeps the
    // values the pages read back.
    const core::BulkDeciphering not_kept;
    return core::find_record_columns<core::Customer>(
        db, CUSTOMER_SEARCH_COLUMNS, ACTIVE_NEWEST_FIRST, {{"owner_id", owner}, {"active", true}});
}

std::vector<core::Customer> active_customer_search_fields_among(
    core::DbSession& db, core::RecordId owner, const std::vector<core::RecordId>& ids) {
    const core::BulkDeciphering not_kept;
    std::vector<core::Customer> found;
    for (std::size_t start = 0; start < ids.size(); start += core::BOUND_LIST_BATCH) {
        core::NamedValues values{{"owner_id", owner}, {"active", true}};
        const std::string where = std::string(ACTIVE_AMONG) + "(" +
                                  core::bound_list("i", core::bound_batch(ids, start), values) +
                                  ")";
        auto batch =
            core::find_record_columns<core::Customer>(db, CUSTOMER_SEARCH_COLUMNS, where, values);
        std::move(batch.begin(), batch.end(), std::back_inserter(found));
    }
    return found;
}

}  // namespace zelmo::sales
