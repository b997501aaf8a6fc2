/*
 * Connects the history writers to the sales link queries by handing over function pointers.
 */
#include "app/sales/document_links.h"

#include "app/calculation/history/history_writers.h"

namespace zelmo::sales {

void register_document_links() {
    // Designated initialisers must follow the order in which the struct declares its fields, or
    // this does not compile.
    calculation::set_document_links({.invoices_of_quote = invoice_ids_with_quote,
                                     .work_orders_of_quote = work_order_ids_with_quote,
                                     .delivery_notes_of_quote = delivery_note_ids_with_quote,
                                     .invoices_of_delivery_note = invoice_ids_with_delivery_note});
}

}  // namespace zelmo::sales
