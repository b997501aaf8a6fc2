#pragma once

#include <functional>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/route_table.h"

namespace zelmo::calculation {

inline constexpr std::size_t MAX_PREVIEW_KEYS = 1200;
inline constexpr std::size_t MAX_PRODUCT_ITEMS = 200;

// What the page shows from the sales documents, handed in at assembly.
struct CalculateRouteServices {
    // The owner's active customers, newest first.
    std::function<std::vector<core::Customer>(core::DbSession&, const core::User&)> customer_rows;
};

// calculate, calculate_preview and save_calculation_as_product, bound by name.
void bind_calculate_routes(core::RouteBindings& bindings, CalculateRouteServices services = {});

}  // namespace zelmo::calculation
