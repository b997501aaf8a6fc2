/*
 * Sorts routes into kinds by their path text and gives each kind its time limit.
 */
#include "app/core/web/route_limits.h"

namespace zelmo::core {

RouteKind route_kind_of_path(std::string_view path) {
    // Tested before the words below, so a restore under /settings/backups/ counts as backup, not
    // exchange. The slash keeps out a path like /settings/backups-x.
    if (path == "/settings/backups" || path.starts_with("/settings/backups/"))
        return RouteKind::backup;
    for (std::string_view word : {"export", "import", "/restore"}) {
        if (path.find(word) != std::string_view::npos) return RouteKind::exchange;
    }
    return RouteKind::page;
}

std::chrono::milliseconds RouteTimeLimits::of(RouteKind kind) const {
    switch (kind) {
        case RouteKind::exchange:
            return exchange;
        case RouteKind::backup:
            return backup;
        case RouteKind::page:
            break;
    }
    return page;
}

}  // namespace zelmo::core
