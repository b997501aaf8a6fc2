#include "app/core/backup/backup_routes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/core/accounts/request_services.h"
#include "app/core/web/http_error.h"
#include "app/core/web/templates.h"

namespace zelmo::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string local_time_text(fs::file_time_type modified) {
    const auto system = std::chrono::file_clock::to_sys(modified);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
    std::tm t{};
    ::localtime_r(&seconds, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d", t.tm_mday, t.tm_mon + 1,
                  t.tm_year + 1900, t.tm_hour, t.tm_min);
    return text;
}

std::string status_text(std::string_view status) {
    if (status == "created") return "Backup wurde erstellt.";
    if (status == "restored")
        return "Backup wurde wiederhergestellt. Die Daten entsprechen jetzt dem Stand des Backups.";
    return "";
}

// A bare file name: its last path component is the whole name.
bool is_bare_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HttpError(404, "Backup nicht gefunden");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void end_request_session(RequestContext& ctx) {
    auto& services = core_services(ctx);
    services.db().commit();
    services.close_db();
}

}  // namespace

json backup_rows(const std::vector<BackupFile>& files) {
    json rows = json::array();
    for (const auto& file : files) {
        char size[64];
        std::snprintf(size, sizeof size, "%.1f", static_cast<double>(file.size) / 1024.0);
        rows.push_back(
            {{"name", file.name}, {"size_kb", size}, {"created", local_time_text(file.modified)}});
    }
    return rows;
}

std::string attachment_disposition(std::string_view filename) {
    static constexpr std::string_view SAFE = "-_.~!*'()";
    std::string quoted;
    bool plain = true;
    for (unsigned char c : filename) {
        if (std::isalnum(c) != 0 && c < 0x80) {
            quoted.push_back(static_cast<char>(c));
        } else if (SAFE.find(static_cast<char>(c)) != std::string_view::npos) {
            quoted.push_back(static_cast<char>(c));
        } else {
            plain = false;
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            quoted += hex;
        }
    }
    if (plain) return "attachment; filename=\"" + quoted + "\"";
    return "attachment; filename*=utf-8''" + quoted;
}

void register_backup_routes(RouteTable& routes, BackupRouteServices services) {
    auto shared = std::make_shared<BackupRouteServices>(std::move(services));

    routes.add(
        43, {"GET",
             "/settings/backups",
             "backups_page",
             [shared](RequestContext& ctx) {
                 json user = shared->current_user(ctx);
                 const std::string& status = ctx.params.text("status_message");
                 const bool desktop = ctx.settings.desktop_mode;
                 json rows =
                     desktop ? backup_rows(shared->backups->available_backups()) : json::array();
                 json view = {{"page_title", "Backups"},           {"user", std::move(user)},
                              {"desktop_mode", desktop},           {"has_backups", !rows.empty()},
                              {"backups", std::move(rows)},        {"status_message", status},
                              {"status_text", status_text(status)}};
                 return page_response(ctx, "backups.html", view);
             },
             {query_param("status_message", ParamType::text, "")}});

    routes.add(
        44,
        {"POST", "/settings/backups/create", "create_backup_route", [shared](RequestContext& ctx) {
             shared->current_user(ctx);
             if (!ctx.settings.desktop_mode) {
                 throw HttpError(400,
                                 "Backups stehen in dieser Web-Konfiguration nicht zur Verfügung.");
             }
             request_db(ctx).commit();
             try {
                 shared->backups->create_backup();
             } catch (const std::exception& error) {
                 throw HttpError(
                     500, std::string("Backup konnte nicht erstellt werden: ") + error.what());
             }
             return Response::redirect("/settings/backups?status_message=created");
         }});

    routes.add(45, {"GET", "/settings/backups/{filename}", "download_backup",
                    [shared](RequestContext& ctx) {
                        shared->current_user(ctx);
                        const std::string& name = ctx.params.text("filename");
                        if (!ctx.settings.desktop_mode || !is_bare_file_name(name) ||
                            !is_backup_archive_name(name)) {
                            throw HttpError(404, "Backup nicht gefunden");
                        }
                        const auto files = shared->backups->available_backups();
                        const auto found =
                            std::find_if(files.begin(), files.end(),
                                         [&](const BackupFile& file) { return file.name == name; });
                        if (found == files.end()) throw HttpError(404, "Backup nicht gefunden");
                        Response response;
                        response.content_type = "application/zip";
                        response.body = read_file(found->path);
                        response.set_header("Content-Disposition", attachment_disposition(name));
                        return response;
                    }});

    Route restore{
        "POST", "/settings/backups/restore", "restore_backup_route", [shared](RequestContext& ctx) {
            shared->current_user(ctx);
            if (!ctx.settings.desktop_mode) {
                throw HttpError(
                    400,
                    "Wiederherstellung steht in dieser Web-Konfiguration nicht zur Verfügung.");
            }
            const UploadedFile* upload = ctx.params.upload("backup_file");
            if (upload == nullptr)
                throw HttpError(400, "Backup ist ungültig: Keine Backup-Datei erhalten.");
            try {
                validate_backup(upload->content);
            } catch (const BackupError& error) {
                throw HttpError(400, std::string("Backup ist ungültig: ") + error.what());
            }
            // The restore waits for every database session to end, this one too.
            end_request_session(ctx);
            try {
                shared->backups->restore_with_safety_backup(upload->content);
            } catch (const std::exception& error) {
                throw HttpError(500, std::string("Backup konnte nicht wiederhergestellt werden: ") +
                                         error.what());
            }
            return Response::redirect("/settings/backups?status_message=restored");
        }};
    restore.params = {upload_param("backup_file", true)};
    // One byte past the limit is enough for check 1 to see an oversized file.
    const std::string too_large = "Backup ist ungültig: Backup-Datei ist zu gross.";
    restore.upload_limits = {UploadLimit{"backup_file", MAX_BACKUP_BYTES, too_large, 400}};
    restore.body_limit = BodyLimit{MAX_BACKUP_BYTES + 1024 * 1024, 400, too_large};
    routes.add(46, std::move(restore));
}

}  // namespace zelmo::core
