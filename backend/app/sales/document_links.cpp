#include "app/sales/document_links.h"

#include <string>
#include <string_view>

#include "app/calculation/history/history_writers.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"

namespace zelmo::sales {

namespace {

using core::RecordId;

constexpr std::string_view IDS_POINTING_AT = " WHERE owner_id = :owner_id AND {column} = :target";

template <class R>
std::vector<RecordId> ids_pointing_at(core::DbSession& session, std::string_view column,
                                      RecordId owner, RecordId target) {
    std::string where(IDS_POINTING_AT);
    where.replace(where.find("{column}"), 8, column);
    std::vector<RecordId> ids;
    for (const auto& row : session.query(
             "SELECT id FROM " + session.engine().table(core::record_table<R>().name) + where,
             {owner, target}))
        ids.push_back(row.integer(0).value_or(0));
    return ids;
}

}  // namespace

std::vector<RecordId> invoice_ids_with_quote(core::DbSession& session, RecordId owner,
                                             RecordId quote) {
    return ids_pointing_at<core::Invoice>(session, "quote_id", owner, quote);
}

std::vector<RecordId> work_order_ids_with_quote(core::DbSession& session, RecordId owner,
                                                RecordId quote) {
    return ids_pointing_at<core::WorkOrder>(session, "quote_id", owner, quote);
}

std::vector<RecordId> delivery_note_ids_with_quote(core::DbSession& session, RecordId owner,
                                                   RecordId quote) {
    return ids_pointing_at<core::DeliveryNote>(session, "quote_id", owner, quote);
}

std::vector<RecordId> invoice_ids_with_delivery_note(core::DbSession& session, RecordId owner,
                                                     RecordId delivery_note) {
    return ids_pointing_at<core::Invoice>(session, "delivery_note_id", owner, delivery_note);
}

void register_document_links() {
    calculation::set_document_links({.invoices_of_quote = invoice_ids_with_quote,
                                     .work_orders_of_quote = work_order_ids_with_quote,
                                     .delivery_notes_of_quote = delivery_note_ids_with_quote,
                                     .invoices_of_delivery_note = invoice_ids_with_delivery_note});
}

}  // namespace zelmo::sales
