/*
 * Shows the public landing page, or sends a visitor who already has a session user to the
 * dashboard.
 */
#include <nlohmann/json.hpp>

#include "app/core/accounts/current_user.h"
#include "app/core/general/general_pages.h"
#include "app/core/general/page_views.h"
#include "app/core/web/templates.h"

namespace zelmo::core {

namespace {

Response landing(RequestContext& ctx) {
    if (session_user(ctx)) return Response::redirect("/dashboard");
    // There is no signed-in user past the redirect, so the view's user is a fixed null.
    return page_response(ctx, "landing.html", {{"user", nullptr}},
                         {.headers = SEO_INDEX_HEADERS, .layout = false});
}

}  // namespace

void bind_landing_routes(RouteBindings& bindings) { bindings.bind("landing", {landing}); }

}  // namespace zelmo::core
