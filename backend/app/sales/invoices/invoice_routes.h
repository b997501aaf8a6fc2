#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::sales {

// create_invoice_from_quote, invoices_page, invoice_detail, create_remaining_invoice,
// add_invoice_payment, delete_invoice_payment, update_invoice_due_date,
// update_invoice_status, delete_invoice, bound by name.
void bind_invoice_routes(core::RouteBindings& bindings);

}  // namespace zelmo::sales
