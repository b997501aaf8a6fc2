#pragma once

// The handlers of the parameter pages and the fields they declare, bound by
// bind_parameter_routes (parameter_routes.cpp).

#include <vector>

#include "app/core/web/route_table.h"

namespace zelmo::calculation::parameter_pages {

// The parameter list /settings (parameter_list_page.cpp).
core::Response settings(core::RequestContext& ctx);

// The forms that create, change and deactivate parameters (parameter_form_routes.cpp).
// The create form's fields hold the first point, the update form's the subparameter rows.
std::vector<core::ParamDecl> parameter_form_params(bool update);
core::Response create_parameter(core::RequestContext& ctx);
core::Response update_parameter(core::RequestContext& ctx);
core::Response delete_parameter(core::RequestContext& ctx);
core::Response delete_all_parameters(core::RequestContext& ctx);

// The curve editor of one parameter (curve_editor_page.cpp).
core::Response curve_editor(core::RequestContext& ctx);

// The points of a curve (curve_point_routes.cpp).
std::vector<core::ParamDecl> point_form_params();
core::Response add_point(core::RequestContext& ctx);
core::Response update_point(core::RequestContext& ctx);
core::Response delete_point(core::RequestContext& ctx);

}  // namespace zelmo::calculation::parameter_pages
