#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::sales {

// create_work_order, work_orders_page, work_order_detail, update_work_order,
// delete_work_order, bound by name.
void bind_work_order_routes(core::RouteBindings& bindings);

}  // namespace zelmo::sales
