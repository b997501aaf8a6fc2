#pragma once

#include "app/core/web/route_table.h"

namespace zelmo::calculation {

inline constexpr std::size_t MAX_PREVIEW_KEYS = 1200;
inline constexpr std::size_t MAX_PRODUCT_ITEMS = 200;

// calculate, calculate_preview and save_calculation_as_product, bound by name.
void bind_calculate_routes(core::RouteBindings& bindings);

}  // namespace zelmo::calculation
