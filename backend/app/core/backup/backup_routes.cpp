/*
 * Serves the backup page and the actions to create, download and restore an archive, handing the
 * work itself to LocalBackups. Each handler first calls current_user, then looks at desktop mode:
 * outside it the page lists nothing and the actions are refused. Create and restore end their use
 * of the request's database session before the backup work starts, then redirect to the page with
 * a status word that it turns into a notice. Failures become HttpError, except storage failures,
 * which are rethrown unchanged.
 */
#include "app/core/backup/backup_routes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/core/accounts/request_services.h"
#include "app/core/db/storage_failures.h"
#include "app/core/values/time_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"

namespace zelmo::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Only these two words give a notice; another value in the query string gives "", which leaves
// has_status false.
std::string status_text(std::string_view status) {
    if (status == "created") return "Backup wurde erstellt.";
    if (status == "restored")
        return "Backup wurde wiederhergestellt. Die Daten entsprechen jetzt dem Stand des Backups.";
    return "";
}

// A bare file name: its last path component is the whole name.
bool is_bare_file_name(std::string_view name) {
    // Both separators are refused, so "a/b.zip" and "a\b.zip" fail on any platform.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

// Holds the whole file in memory. An archive removed between the listing and this open gives the
// same 404 as an unknown name.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HttpError(404, "Backup nicht gefunden");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Commits before closing, so what the request has written so far is kept and its session no longer
// counts as open.
void end_request_session(RequestContext& ctx) {
    auto& services = core_services(ctx);
    services.db().commit();
    services.close_db();
}

// Used for both limits of the restore route: the uploaded file's, and the whole body's, which is 1
// MiB higher to leave room for the form around the file.
const std::string TOO_LARGE = "Backup ist ungültig: Backup-Datei ist zu gross.";

Response backups_page(RequestContext& ctx, const BackupRouteServices& services) {
    json user = services.current_user(ctx);
    const std::string& status = ctx.params.text("status_message");
    const bool desktop = ctx.settings.desktop_mode;
    // Outside desktop mode the backup folder is not even read.
    json rows = desktop ? backup_rows(services.backups->available_backups()) : json::array();
    const std::string notice = status_text(status);
    // A section over an empty text still renders: the template gets a flag.
    json view = {{"page_title", "Backups"},       {"user", std::move(user)},
                 {"desktop_mode", desktop},       {"has_backups", !rows.empty()},
                 {"backups", std::move(rows)},    {"status_message", status},
                 {"has_status", !notice.empty()}, {"status_text", notice}};
    return page_response(ctx, "backups.html", view);
}

Response create_backup_route(RequestContext& ctx, const BackupRouteServices& services) {
    // Called for its exception alone: without a signed-in user it throws 401 before anything else
    // happens.
    services.current_user(ctx);
    if (!ctx.settings.desktop_mode) {
        throw HttpError(400, "Backups stehen in dieser Web-Konfiguration nicht zur Verfügung.");
    }
    // The backup copies the database over a connection of its own, which sees only committed data;
    // the commit also ends this request's transaction before the copy starts.
    request_db(ctx).commit();
    try {
        services.backups->create_backup();
    } catch (const std::exception& error) {
        // A full disk is the frame's 507, logged at most once a minute.
        if (storage_failure_of(error) != StorageFailure::none) throw;
        throw HttpError(500, std::string("Backup konnte nicht erstellt werden: ") + error.what());
    }
    return Response::redirect("/settings/backups?status_message=created");
}

Response download_backup(RequestContext& ctx, const BackupRouteServices& services) {
    services.current_user(ctx);
    const std::string& name = ctx.params.text("filename");
    // The name is checked before the folder is read, and each refusal gives the same 404 as a
    // missing archive.
    if (!ctx.settings.desktop_mode || !is_bare_file_name(name) || !is_backup_archive_name(name)) {
        throw HttpError(404, "Backup nicht gefunden");
    }
    // The file opened is one from the listing, found by equal name; no path is built from the
    // request's text.
    const auto files = services.backups->available_backups();
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&](const BackupFile& file) { return file.name == name; });
    if (found == files.end()) throw HttpError(404, "Backup nicht gefunden");
    Response response;
    response.content_type = "application/zip";
    response.body = read_file(found->path);
    response.set_header("Content-Disposition", attachment_disposition(name));
    return response;
}

Response restore_backup_route(RequestContext& ctx, const BackupRouteServices& services) {
    services.current_user(ctx);
    if (!ctx.settings.desktop_mode) {
        throw HttpError(400,
                        "Wiederherstellung steht in dieser Web-Konfiguration nicht zur Verfügung.");
    }
    const UploadedFile* upload = ctx.params.upload("backup_file");
    if (upload == nullptr)
        throw HttpError(400, "Backup ist ungültig: Keine Backup-Datei erhalten.");
    try {
        // Checked while the session is still open, so an invalid archive ends as a 400 before the
        // installation is touched. Only BackupError is turned into a 400; other exceptions pass
        // through.
        services.backups->validate(upload->content);
    } catch (const BackupError& error) {
        throw HttpError(400, std::string("Backup ist ungültig: ") + error.what());
    }
    // The restore waits for every database session to end, this one too.
    end_request_session(ctx);
    try {
        // Makes a backup of the present state before changing anything; if that fails, the restore
        // stops there and the error is reported below.
        services.backups->restore_with_safety_backup(upload->content);
    } catch (const std::exception& error) {
        if (storage_failure_of(error) != StorageFailure::none) throw;
        throw HttpError(
            500, std::string("Backup konnte nicht wiederhergestellt werden: ") + error.what());
    }
    return Response::redirect("/settings/backups?status_message=restored");
}

}  // namespace

json backup_rows(const std::vector<BackupFile>& files) {
    // Starts as an array so that no files give [] and not null.
    json rows = json::array();
    for (const auto& file : files) {
        char size[64];
        // Size in units of 1024 bytes with one decimal: 12800 bytes give "12.5".
        std::snprintf(size, sizeof size, "%.1f", static_cast<double>(file.size) / 1024.0);
        // File times run on the file system's own clock and must be converted before they can be
        // formatted as calendar time.
        const auto modified = std::chrono::file_clock::to_sys(file.modified);
        rows.push_back(
            {{"name", file.name},
             {"size_kb", size},
             {"created",
              german_local_date_time_text(
                  std::chrono::time_point_cast<std::chrono::system_clock::duration>(modified))}});
    }
    return rows;
}

void bind_backup_routes(RouteBindings& bindings, BackupRouteServices services) {
    // The bound handlers outlive this call, so they share ownership of one constant copy of the
    // services.
    auto shared = std::make_shared<const BackupRouteServices>(std::move(services));
    // Turns a handler taking two arguments into the one-argument form the route table calls.
    auto with = [shared](Response (*handler)(RequestContext&, const BackupRouteServices&)) {
        return [shared, handler](RequestContext& ctx) { return handler(ctx, *shared); };
    };
    bindings.bind("backups_page",
                  {with(backups_page), {query_param("status_message", ParamType::text, "")}});
    bindings.bind("create_backup_route", {with(create_backup_route)});
    bindings.bind("download_backup", {with(download_backup)});
    // One byte past the limit is enough for check 1 to see an oversized file.
    bindings.bind("restore_backup_route",
                  {with(restore_backup_route),
                   {upload_param("backup_file", true)},
                   BodyLimit{MAX_BACKUP_BYTES + 1024 * 1024, 400, TOO_LARGE},
                   {UploadLimit{"backup_file", MAX_BACKUP_BYTES, TOO_LARGE, 400}}});
}

}  // namespace zelmo::core
