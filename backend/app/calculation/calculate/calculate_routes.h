#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/route_table.h"

namespace zelmo::calculation {

inline constexpr std::size_t MAX_PREVIEW_KEYS = 1200;
inline constexpr std::size_t MAX_PRODUCT_ITEMS = 200;

// What the page reads from the sales documents, handed in at assembly.
struct CalculateRouteServices {
    // The owner's active customers, newest first.
    std::function<std::vector<core::Customer>(core::DbSession&, const core::User&)> customer_rows;
    // The user's quote with this id (none for another owner's).
    std::function<std::optional<core::Quote>(core::DbSession&, const core::User&, core::RecordId)>
        quote;
    // The owner's active document presets, newest first.
    std::function<std::vector<core::DocumentPreset>(core::DbSession&, const core::User&)>
        document_presets;
};

// calculate, calculate_preview and save_calculation_as_product, bound by name.
void bind_calculate_routes(core::RouteBindings& bindings, CalculateRouteServices services = {});

}  // namespace zelmo::calculation
