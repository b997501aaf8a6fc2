#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::rendering::settings {

// The PDF settings page with its uploads and removals, and the text templates.
void bind_pdf_settings_pages(core::RouteBindings& bindings);

}  // namespace zelmo::rendering::settings
