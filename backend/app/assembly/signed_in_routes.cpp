/*
 * Answers from a handler's name alone: a listed exception or a name outside the route table gives
 * false, any other table name gives true.
 */
#include "app/assembly/signed_in_routes.h"

#include <algorithm>

#include "app/assembly/route_positions.h"

namespace zelmo {

bool route_needs_user(std::string_view handler) {
    if (std::find(ROUTES_WITHOUT_USER.begin(), ROUTES_WITHOUT_USER.end(), handler) !=
        ROUTES_WITHOUT_USER.end()) {
        return false;
    }
    return std::any_of(ROUTE_TABLE.begin(), ROUTE_TABLE.end(),
                       [&](const core::RouteRow& row) { return row.handler == handler; });
}

}  // namespace zelmo
