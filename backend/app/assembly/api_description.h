#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/web/route_table.h"

namespace zelmo {

// An OpenAPI 3 description of every route in the table: method, path, the declared path,
// query, form and upload parameters with their types and defaults, and the answer kind.
nlohmann::ordered_json openapi_description(const core::RouteTable& routes, const std::string& title,
                                           const std::string& version);

// GET /openapi.json, /docs and /redoc, after every route of the table. The assembly adds
// them only outside production (so never in the desktop edition).
void add_api_description_routes(core::RouteTable& routes, std::string title, std::string version);

}  // namespace zelmo
