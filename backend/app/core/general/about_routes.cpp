/*
 * Serves the about page and opens the folders it names, both in desktop mode only: otherwise the
 * page redirects to /settings and the folder request gets a 404. A folder request goes from its
 * name to a fixed path, which is created if needed, handed to the open_folder callback and
 * answered with a redirect back to the page. Both handlers work from the same shared options.
 */
#include <nlohmann/json.hpp>

#include "app/core/accounts/current_user.h"
#include "app/core/general/general_pages.h"
#include "app/core/general/page_views.h"
#include "app/core/web/application.h"
#include "app/core/web/http_error.h"
#include "app/core/web/templates.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

Response about_zelmo(RequestContext& ctx, const GeneralPagesOptions& options) {
    const User& user = current_user(ctx);
    if (!ctx.settings.desktop_mode) return Response::redirect("/settings");
    const auto root = app_data_dir(*options.env);
    const auto config = load_desktop_config(*options.env);
    auto completed = config.find("setup_completed_at");
    // A missing or non-text value becomes an empty text, and has_setup_completed_at below is then
    // false.
    const std::string completed_at = completed != config.end() && completed->is_string()
                                         ? completed->get<std::string>()
                                         : std::string();
    json view = {{"page_title", "Über ZELMO Zavovez"},
                 {"user", user_view(user)},
                 {"app_version", app_version()},
                 {"data_dir", root.string()},
                 {"backup_dir", (root / "backups").string()},
                 {"log_path", runtime_log_path(*options.env).string()},
                 {"has_setup_completed_at", !completed_at.empty()},
                 {"setup_completed_at", completed_at}};
    return page_response(ctx, "about.html", view);
}

std::optional<std::filesystem::path> about_folder(const GeneralPagesOptions& options,
                                                  std::string_view name) {
    // The name only chooses among three fixed paths and never becomes part of one, so a name such
    // as "../x" gives nullopt and the caller's 404.
    const auto root = app_data_dir(*options.env);
    if (name == "data") return root;
    if (name == "backups") return root / "backups";
    if (name == "logs") return root / "logs";
    return std::nullopt;
}

// A GET that starts a program: without this check an image on any web page could do it.
Response open_about_folder(RequestContext& ctx, const GeneralPagesOptions& options) {
    current_user(ctx);
    if (!ctx.settings.desktop_mode) throw HttpError(404, "Nicht verfügbar");
    // Checked before the folder is looked up, so a refused request neither creates nor opens
    // anything.
    if (request_comes_from_elsewhere(ctx.request))
        throw HttpError(403, "Ordner lassen sich nur aus ZELMO Zavovez heraus öffnen.");
    const auto folder = about_folder(options, ctx.params.text("folder_name"));
    if (!folder) throw HttpError(404, "Ordner nicht gefunden");
    std::error_code error;
    // A backup or log folder may not have been made yet, so it is created first; one that exists
    // already is no error.
    std::filesystem::create_directories(*folder, error);
    // The error is tested first, so open_folder is not called for a folder that could not be
    // created.
    if (error || !options.open_folder(*folder))
        throw HttpError(500, "Der Ordner konnte nicht geöffnet werden.");
    return Response::redirect("/settings/about");
}

}  // namespace

void bind_about_routes(RouteBindings& bindings,
                       std::shared_ptr<const GeneralPagesOptions> options) {
    // Each handler captures the shared pointer by value, which keeps the options alive for as long
    // as the binding exists.
    bindings.bind("open_about_folder",
                  {[options](RequestContext& ctx) { return open_about_folder(ctx, *options); }});
    bindings.bind("about_zelmo",
                  {[options](RequestContext& ctx) { return about_zelmo(ctx, *options); }});
}

}  // namespace zelmo::core
