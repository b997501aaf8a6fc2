#pragma once

#include <string>

#include "app/core/platform/settings.h"
#include "app/core/web/route_table.h"

namespace zelmo::core {

std::string robots_text(const Settings& settings);
std::string sitemap_text(const Settings& settings);

// GET /robots.txt, /sitemap.xml, /health/ and /health at table positions 1 to 4.
void register_frame_routes(RouteTable& routes, const Settings& settings);

}  // namespace zelmo::core
