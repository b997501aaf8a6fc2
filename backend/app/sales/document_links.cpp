#include "app/sales/document_links.h"

#include "app/calculation/history/history_writers.h"
#include "app/core/records/models.h"
#include "app/sales/document_link_queries.h"

namespace zelmo::sales {

using core::RecordId;

std::vector<RecordId> invoice_ids_with_quote(core::DbSession& session, RecordId owner,
                                             RecordId quote) {
    return document_ids_linked_to<core::Invoice>(session, "quote_id", owner, quote);
}

std::vector<RecordId> work_order_ids_with_quote(core::DbSession& session, RecordId owner,
                                                RecordId quote) {
    return document_ids_linked_to<core::WorkOrder>(session, "quote_id", owner, quote);
}

std::vector<RecordId> delivery_note_ids_with_quote(core::DbSession& session, RecordId owner,
                                                   RecordId quote) {
    return document_ids_linked_to<core::DeliveryNote>(session, "quote_id", owner, quote);
}

std::vector<RecordId> invoice_ids_with_delivery_note(core::DbSession& session, RecordId owner,
                                                     RecordId delivery_note) {
    return document_ids_linked_to<core::Invoice>(session, "delivery_note_id", owner, delivery_note);
}

void register_document_links() {
    calculation::set_document_links({.invoices_of_quote = invoice_ids_with_quote,
                                     .work_orders_of_quote = work_order_ids_with_quote,
                                     .delivery_notes_of_quote = delivery_note_ids_with_quote,
                                     .invoices_of_delivery_note = invoice_ids_with_delivery_note});
}

}  // namespace zelmo::sales
