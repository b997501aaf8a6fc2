#pragma once

// What kind of work a route does, and how long one request of it may run. Past its time
// limit a request is answered 503 with Retry-After and its statements stop; the limits are
// far above what the kind needs, so only a request that hangs or drowns meets them.

#include <chrono>
#include <string_view>

namespace zelmo::core {

enum class RouteKind {
    page,      // a page, a form's write, a PDF or Word file of one document
    exchange,  // a whole list or catalogue as a file, or such a file read in, a restore
    backup,    // making, downloading and restoring backups
};

// The kind a route's path template names: the backups' paths, the exports and imports
// and the history restores; every other route is a page.
RouteKind route_kind_of_path(std::string_view path_template);

struct RouteTimeLimits {
    std::chrono::milliseconds page{std::chrono::seconds(60)};
    std::chrono::milliseconds exchange{std::chrono::minutes(5)};
    std::chrono::milliseconds backup{std::chrono::minutes(30)};

    std::chrono::milliseconds of(RouteKind kind) const;
};

}  // namespace zelmo::core
