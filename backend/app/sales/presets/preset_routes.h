#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::sales {

// document_presets_page, create_document_preset, update_document_preset,
// delete_document_preset, bound by name.
void bind_preset_routes(core::RouteBindings& bindings);

}  // namespace zelmo::sales
