/*
 * Connects the route names of the catalogue pages with their handlers and declares the request
 * parameters with their types and defaults. bind_parameter_pages is the entry point that also
 * binds the subparameter and description routes.
 */
#include "app/calculation/catalogue/catalogue_pages.h"
#include "app/calculation/catalogue/parameter_handlers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::parameter_pages;

void bind_parameter_routes(RouteBindings& bindings) {
    // With these defaults a plain visit shows the first page unfiltered. The names must match
    // those the settings handler reads; defaults are given as text, even for the integer page.
    bindings.bind("settings", {settings,
                               {query_param("q", ParamType::text, ""),
                                query_param("category", ParamType::text, ""),
                                query_param("parameter_type", ParamType::text, ""),
                                query_param("import_status", ParamType::text, ""),
                                query_param("page", ParamType::integer, "1")}});
    bindings.bind("create_parameter", {create_parameter, parameter_form_params(false)});
    // Opened without preview_x, the editor works with 1000.
    bindings.bind("curve_editor",
                  {curve_editor, {query_param("preview_x", ParamType::decimal, "1000")}});
    bindings.bind("update_parameter", {update_parameter, parameter_form_params(true)});
    bindings.bind("delete_parameter", {delete_parameter});
    bindings.bind("delete_all_parameters", {delete_all_parameters});
    // Adding and updating a point declare the same form fields.
    bindings.bind("add_point", {add_point, point_form_params()});
    bindings.bind("update_point", {update_point, point_form_params()});
    bindings.bind("delete_point", {delete_point});
}

void bind_parameter_pages(RouteBindings& bindings) {
    bind_parameter_routes(bindings);
    bind_subparameter_routes(bindings);
    bind_description_routes(bindings);
}

}  // namespace zelmo::calculation
