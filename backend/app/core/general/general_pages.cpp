/*
 * Moves the options into one constant shared copy, held together by the setup, dashboard and about
 * handlers, and binds the general pages' groups in one call.
 */
#include "app/core/general/general_pages.h"

namespace zelmo::core {

void bind_general_pages(RouteBindings& bindings, GeneralPagesOptions options) {
    auto shared = std::make_shared<const GeneralPagesOptions>(std::move(options));
    bind_landing_routes(bindings);
    bind_setup_routes(bindings, shared);
    bind_dashboard_routes(bindings, shared);
    bind_about_routes(bindings, shared);
    bind_legal_routes(bindings);
}

}  // namespace zelmo::core
