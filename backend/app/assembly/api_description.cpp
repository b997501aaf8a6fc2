/*
 * Builds an OpenAPI 3.0.3 document from the live route table and registers three routes around it:
 * the JSON itself and two HTML pages that load a viewer for it. For each listing row a sample path
 * is matched against the table to reach the full route, whose path segments, query values and form
 * fields then become one operation object. The document is built anew for each request to
 * /openapi.json, so it follows the table as it stands at that moment.
 */
#include "app/assembly/api_description.h"

#include <nlohmann/json.hpp>

#include "app/core/values/text/percent_encoding.h"

namespace zelmo {

namespace {

using json = nlohmann::ordered_json;
using core::ParamSource;
using core::ParamType;

// Positions after the fixed table (its last is 144).
constexpr int FIRST_POSITION = 1001;

// Money is described as a plain number and an upload as a binary string, the OpenAPI 3.0 form for
// file content. Text leaves the switch by its break and shares the final string schema.
json schema_of(ParamType type) {
    switch (type) {
        case ParamType::integer:
            return {{"type", "integer"}};
        case ParamType::decimal:
        case ParamType::money:
            return {{"type", "number"}};
        case ParamType::boolean:
            return {{"type", "boolean"}};
        case ParamType::text_list:
            // The doubled braces around "type" matter: nlohmann reads {{"type", "string"}} as an
            // object, but a single pair as the array ["type", "string"].
            return {{"type", "array"}, {"items", {{"type", "string"}}}};
        case ParamType::upload:
            return {{"type", "string"}, {"format", "binary"}};
        case ParamType::text:
            break;
    }
    return {{"type", "string"}};
}

// Turns the declared default into a JSON value of the parameter's type, so an integer default of
// "20" appears as 20 and not as text. stoll and stod throw when the text starts with no number or
// is out of range; the empty catch then lets the text itself be returned.
json default_value(ParamType type, const std::string& text) {
    try {
        switch (type) {
            case ParamType::integer:
                return std::stoll(text);
            case ParamType::decimal:
            case ParamType::money:
                return std::stod(text);
            case ParamType::boolean:
                return text == "true" || text == "1" || text == "on";
            default:
                break;
        }
    } catch (const std::exception&) {
    }
    return text;
}

// What a route answers, read from its path and method (the table does not say).
std::pair<std::string, std::string> answer_kind(const std::string& method,
                                                const std::string& path) {
    // The first match wins, so a path's ending outranks the method: a POST to a path ending in
    // "/export" is described as 200 with JSON, not as a 303.
    if (path.ends_with(".json") || path.starts_with("/health")) return {"200", "application/json"};
    if (path.ends_with(".csv")) return {"200", "text/csv"};
    if (path.ends_with(".txt")) return {"200", "text/plain"};
    if (path.ends_with(".xml")) return {"200", "application/xml"};
    if (path.ends_with("/pdf") || path.ends_with("/pdf/download"))
        return {"200", "application/pdf"};
    if (path.ends_with("/word")) {
        return {"200", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
    }
    if (path.ends_with("/export") || path == "/settings/export") return {"200", "application/json"};
    // The empty media type makes responses() leave out the content entry.
    if (method == "OPTIONS") return {"204", ""};
    if (method == "POST") return {"303", ""};
    return {"200", "text/html"};
}

// The path's {name} segments: an integer where the name ends in "_id".
json path_parameters(const std::string& path) {
    json parameters = json::array();
    for (const auto& segment : core::split_path(path)) {
        if (!segment.starts_with("{")) continue;
        // Cuts off the two braces: "{customer_id}" has 13 characters, and the 11 from index 1 give
        // "customer_id".
        const std::string name(segment.substr(1, segment.size() - 2));
        parameters.push_back({{"name", name},
                              {"in", "path"},
                              {"required", true},
                              {"schema", name.ends_with("_id") ? json{{"type", "integer"}}
                                                               : json{{"type", "string"}}}});
    }
    return parameters;
}

// The posted fields of a route, as the schema of its request body.
struct FormFields {
    json properties = json::object();
    json required = json::array();
    // Once true it stays true: a single upload field turns the whole body into multipart.
    bool has_upload = false;
};

// The route's declared values: a query value joins `parameters`, every other one `form`.
void add_declared_params(const core::Route& route, json& parameters, FormFields& form) {
    for (const auto& param : route.params) {
        json schema = schema_of(param.type);
        if (param.default_text) schema["default"] = default_value(param.type, *param.default_text);
        // A default makes the value optional, and a text list is not marked as required even when
        // the route says so.
        const bool required =
            param.required && !param.default_text && param.type != ParamType::text_list;
        // An upload goes to the form even when its source says query, since file content travels
        // in a request body.
        if (param.source == ParamSource::query && param.type != ParamType::upload) {
            json p = {
                {"name", param.name}, {"in", "query"}, {"required", required}, {"schema", schema}};
            parameters.push_back(std::move(p));
        } else {
            form.has_upload = form.has_upload || param.type == ParamType::upload;
            form.properties[param.name] = std::move(schema);
            if (required) form.required.push_back(param.name);
        }
    }
}

json request_body(FormFields form) {
    json schema = {{"type", "object"}, {"properties", std::move(form.properties)}};
    // OpenAPI 3.0 allows no empty "required" list, so the key is left out when no field needs it.
    if (!form.required.empty()) schema["required"] = std::move(form.required);
    const char* media =
        form.has_upload ? "multipart/form-data" : "application/x-www-form-urlencoded";
    // Three nested objects, for example {"content": {"multipart/form-data": {"schema": ...}}}.
    return {{"content", {{media, {{"schema", std::move(schema)}}}}}};
}

json responses(const core::Route& route) {
    const auto [status, media] = answer_kind(route.method, route.path);
    json answer = {{"description", status == "303" ? "Weiterleitung" : "Antwort"}};
    // An empty object names the media type without describing its content; the 303 and 204 answers
    // get no content key.
    if (!media.empty()) answer["content"] = {{media, json::object()}};
    return {{status, std::move(answer)}};
}

json operation(const core::Route& route) {
    // Operation ids must be unique in the document, so the method sets apart two routes that share
    // a name: "login" with POST gives "login_POST".
    json op = {{"operationId", route.name + "_" + core::url_encode(route.method)},
               {"summary", route.name}};
    json parameters = path_parameters(route.path);
    FormFields form;
    // Appends the query values behind the path parameters and collects the rest in `form`.
    add_declared_params(route, parameters, form);
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    // Testing the properties is enough: an upload that sets has_upload also adds a property.
    if (!form.properties.empty()) op["requestBody"] = request_body(std::move(form));
    op["responses"] = responses(route);
    return op;
}

// A concrete path of the template, to find the route behind a listing row.
std::string sample_path(const std::string& path_template) {
    std::string out;
    for (const auto& segment : core::split_path(path_template)) {
        out += "/";
        if (segment.starts_with("{")) {
            // Uses the same "_id" rule as path_parameters: "/customers/{customer_id}/edit" becomes
            // "/customers/1/edit", while "{name}" becomes "x".
            out += segment.substr(1, segment.size() - 2).ends_with("_id") ? "1" : "x";
        } else {
            out += segment;
        }
    }
    // A path without segments writes nothing above, so the root is restored here.
    return out.empty() ? "/" : out;
}

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The pages load only our own files: the bundles' own outside links (a logo, a validator
// badge) are refused by the browser before any request leaves.
constexpr const char* API_PAGE_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "worker-src 'self' blob:; connect-src 'self'; font-src 'self' data:; frame-ancestors 'none'";

core::Response api_page(std::string body) {
    core::Response response = core::Response::html(std::move(body));
    response.set_header("Content-Security-Policy", API_PAGE_POLICY);
    return response;
}

// The three texts are inserted as ready HTML, without escaping. A non-empty head or body brings
// its own final line break.
std::string page(const std::string& title, const std::string& head, const std::string& body) {
    return "<!doctype html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"robots\" content=\"noindex\">\n<title>" +
           title + "</title>\n" + head + "</head>\n<body>\n" + body + "</body>\n</html>\n";
}

}  // namespace

json openapi_description(const core::RouteTable& routes, const std::string& title,
                         const std::string& version) {
    json paths = json::object();
    for (const auto& row : routes.listing()) {
        // Leaves out the description's own routes, which sit at 1001 to 1003, and whatever else is
        // registered from 1001 on.
        if (row.position >= FIRST_POSITION) continue;
        const auto match = routes.match(row.method, sample_path(row.path));
        // The name check proves that the sample reached this row's own route; otherwise the
        // declared values of a different route would be shown under this path.
        if (match.route != nullptr && match.route->name == row.name) {
            // Methods of the same path share one entry, as OpenAPI wants, with lower-case keys
            // such as "get" and "post".
            paths[row.path][lower(row.method)] = operation(*match.route);
        } else {
            // Another route of the same shape answers the sample first: described from the row.
            paths[row.path][lower(row.method)] = operation(core::Route{.method = row.method,
                                                                       .path = row.path,
                                                                       .name = row.name,
                                                                       .handler = {},
                                                                       .params = {},
                                                                       .body_limit = {},
                                                                       .upload_limits = {}});
        }
    }
    return {{"openapi", "3.0.3"},
            {"info", {{"title", title}, {"version", version.empty() ? "0" : version}}},
            {"paths", std::move(paths)}};
}

void add_api_description_routes(core::RouteTable& routes, std::string title, std::string version) {
    // The JSON handler keeps this pointer and reads the table at request time, so the table must
    // stay at the same address for as long as it serves requests.
    const core::RouteTable* table = &routes;
    // An indent of -1 writes the JSON on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, where the default one would throw.
    routes.add(FIRST_POSITION, {.method = "GET",
                                .path = "/openapi.json",
                                .name = "openapi",
                                .handler = [table, title, version](core::RequestContext&) {
                                    return core::Response::json(
                                        openapi_description(*table, title, version)
                                            .dump(-1, ' ', false, json::error_handler_t::replace));
                                }});
    // Copied into both page handlers, since this local is gone by the time they run.
    const std::string assets = "/static/api-docs/node_modules/";
    // Scripts without async or defer run in document order, so the container and the bundle are
    // there before swagger-init.js starts.
    routes.add(FIRST_POSITION + 1,
               {.method = "GET",
                .path = "/docs",
                .name = "swagger_ui_html",
                .handler = [title, assets](core::RequestContext&) {
                    return api_page(
                        page(title + " – API",
                             "<link rel=\"stylesheet\" href=\"" + assets +
                                 "swagger-ui-dist/swagger-ui.css\">\n",
                             "<div id=\"swagger-ui\"></div>\n<script src=\"" + assets +
                                 "swagger-ui-dist/swagger-ui-bundle.js\"></script>\n"
                                 "<script src=\"/static/api-docs/swagger-init.js\"></script>\n"));
                }});
    // The redoc element names its description in spec-url, so this page needs no start script of
    // its own.
    routes.add(
        FIRST_POSITION + 2,
        {.method = "GET",
         .path = "/redoc",
         .name = "redoc_html",
         .handler = [title, assets](core::RequestContext&) {
             return api_page(page(title + " – API", "",
                                  "<redoc spec-url=\"/openapi.json\"></redoc>\n<script src=\"" +
                                      assets + "redoc/bundles/redoc.standalone.js\"></script>\n"));
         }});
}

}  // namespace zelmo
