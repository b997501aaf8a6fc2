#include "app/sales/search/search_queries.h"

#include <array>
#include <string_view>

#include "app/core/crypto/field_encryption.h"
#include "app/core/records/record_store.h"

namespace zelmo::sales {

namespace {

constexpr std::string_view OWNER_NEWEST_FIRST =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC";
constexpr std::string_view ACTIVE_NEWEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC";
constexpr std::array<std::string_view, 6> CUSTOMER_SEARCH_COLUMNS{
    "name_encrypted",  "address_encrypted", "contact_encrypted",
    "email_encrypted", "phone_encrypted",   "notes_encrypted"};

}  // namespace

template <class R>
std::vector<R> newest_owner_documents(core::DbSession& db, core::RecordId owner) {
    return core::find_records<R>(db, OWNER_NEWEST_FIRST, {owner});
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
    return core::find_record_columns<core::Customer>(db, CUSTOMER_SEARCH_COLUMNS,
                                                     ACTIVE_NEWEST_FIRST, {owner, true});
}

}  // namespace zelmo::sales
