#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/web/response.h"

namespace zelmo::core {

class RequestContext;

// The page templates (logic-less mustache over the templates folder and its sub-folders).
// A template is named by its file name, wherever it sits; every template is also a partial
// under its name without ".html" ({{> _pagination}}).
// Values are HTML-escaped with {{ }}; {{{ }}} is never used for anything a user typed.
class TemplateEngine {
  public:
    // Transforms the rendered text of a section: {{#format_money}}{{total}}{{/format_money}}.
    // Gets the inner text unescaped; its result is escaped.
    using TextFunction = std::function<std::string(std::string_view)>;

    explicit TemplateEngine(std::filesystem::path folder);
    ~TemplateEngine();
    TemplateEngine(const TemplateEngine&) = delete;
    TemplateEngine& operator=(const TemplateEngine&) = delete;

    // Globals are set while the application is assembled, never afterwards.
    void add_global(const std::string& name, const nlohmann::ordered_json& value);
    void add_function(const std::string& name, TextFunction function);

    bool has_template(std::string_view name) const;
    // Every template is parsed once, when the engine is made; these did not parse
    // (name, error). Their pages answer 500.
    std::vector<std::pair<std::string, std::string>> template_errors() const;
    // Renders one template with the globals and the view (view keys win).
    // Throws std::runtime_error for a missing template or a render error.
    std::string render(std::string_view name, const nlohmann::ordered_json& view) const;
    // Renders "base.html" with the named template as its {{> content}} partial.
    std::string render_in_layout(std::string_view name, const nlohmann::ordered_json& view) const;
    // The same with the view over a frame of per-request keys (view keys win).
    std::string render(std::string_view name, const nlohmann::ordered_json& frame,
                       const nlohmann::ordered_json& view) const;
    std::string render_in_layout(std::string_view name, const nlohmann::ordered_json& frame,
                                 const nlohmann::ordered_json& view) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct PageOptions {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {};
    bool layout = true;  // false: the template is a whole page of its own
};

// The page answer: renders the template with the view, the request and the per-request
// globals (request.path, navigation_section, navigation) and answers text/html.
Response page_response(const RequestContext& ctx, std::string_view name,
                       const nlohmann::ordered_json& view, const PageOptions& options = {});

// The navigation section of a path ("" for none).
std::string navigation_section(std::string_view path);

// The settings menu for a page's path: label, href and is_current of each settings page
// (the about page only in the desktop edition).
nlohmann::ordered_json settings_navigation(std::string_view path, bool desktop_mode);

}  // namespace zelmo::core
