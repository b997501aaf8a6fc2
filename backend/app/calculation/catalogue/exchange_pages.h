#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::calculation {

// export_settings, export_products, export_products_csv, import_settings and
// import_products, bound by name.
void bind_exchange_routes(core::RouteBindings& bindings);

}  // namespace zelmo::calculation
