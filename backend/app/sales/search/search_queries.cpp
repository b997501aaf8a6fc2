#include "app/sales/search/search_queries.h"

#include <string_view>

#include "app/core/records/record_store.h"

namespace zelmo::sales {

namespace {

constexpr std::string_view OWNER_NEWEST_FIRST =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC";

}  // namespace

template <class R>
std::vector<R> newest_owner_documents(core::DbSession& db, core::RecordId owner) {
    return core::find_records<R>(db, OWNER_NEWEST_FIRST, {owner});
}

template std::vector<core::Quote> newest_owner_documents(core::DbSession&, core::RecordId);
template std::vector<core::WorkOrder> newest_owner_documents(core::DbSession&, core::RecordId);
template std::vector<core::DeliveryNote> newest_owner_documents(core::DbSession&, core::RecordId);
template std::vector<core::Invoice> newest_owner_documents(core::DbSession&, core::RecordId);

}  // namespace zelmo::sales
