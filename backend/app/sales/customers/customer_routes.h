#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::sales {

// customers_page, create_customer, export_customers, export_customers_csv,
// import_customers, customer_detail, update_customer, delete_customer, bound by name.
void bind_customer_routes(core::RouteBindings& bindings);

}  // namespace zelmo::sales
