#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::sales {

// create_delivery_note, create_invoice_from_delivery, delivery_notes,
// delivery_note_detail, delete_delivery_note, bound by name.
void bind_delivery_note_routes(core::RouteBindings& bindings);

}  // namespace zelmo::sales
