#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/records/models.h"
#include "app/core/web/route_table.h"

namespace zelmo::sales {

// The values a quote's list page filters by.
std::vector<std::optional<std::string>> quote_list_search_values(const core::Quote& quote);

// create_quote, recalculate_quote, quotes, quote_detail, update_quote_item_quantities,
// update_quote_details and delete_quote, bound by name.
void bind_quote_routes(core::RouteBindings& bindings);

}  // namespace zelmo::sales
