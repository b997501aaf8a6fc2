#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::sales {

// create_quote, recalculate_quote, quotes, quote_detail, update_quote_item_quantities,
// update_quote_details and delete_quote, bound by name.
void bind_quote_routes(core::RouteBindings& bindings);

}  // namespace zelmo::sales
