#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::rendering::output {

// The PDF preview, PDF download and Word routes of the four document types and the
// two PDF refresh routes, bound by name.
void bind_output_routes(core::RouteBindings& bindings);

}  // namespace zelmo::rendering::output
