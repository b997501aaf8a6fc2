#pragma once

#include <string>

#include "app/core/platform/settings.h"
#include "app/core/web/route_table.h"

namespace zelmo::core {

std::string robots_text(const Settings& settings);
std::string sitemap_text(const Settings& settings);

// The frame's own handlers: robots_txt, sitemap_xml, health.
void bind_frame_routes(RouteBindings& bindings, const Settings& settings);

}  // namespace zelmo::core
