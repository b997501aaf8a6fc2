#pragma once

#include <array>
#include <cstddef>

#include "app/core/web/route_table.h"

namespace zelmo {

inline constexpr std::size_t ROUTE_COUNT = 144;

// Every position of the route table, in the order requests are matched: method, path,
// the handler's name and the module that owns it. Modules bind handlers by name; a row
// whose handler is not built yet has no binding and is left out of the table, so it
// never matches (its path answers 404 as before, or 405 beside a built route).
extern const std::array<core::RouteRow, ROUTE_COUNT> ROUTE_TABLE;

}  // namespace zelmo
