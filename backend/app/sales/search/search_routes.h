#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::sales {

// global_search, export_quotes_csv, export_work_orders_csv, export_invoices_csv,
// bound by name.
void bind_search_routes(core::RouteBindings& bindings);

}  // namespace zelmo::sales
