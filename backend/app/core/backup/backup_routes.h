#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/backup/local_backups.h"
#include "app/core/web/route_table.h"

namespace zelmo::core {

struct BackupRouteServices {
    std::shared_ptr<LocalBackups> backups;
    // The current_user dependency: the request's user as page values; throws
    // HttpError 401 when nobody is signed in. Runs before every backup handler.
    std::function<nlohmann::ordered_json(RequestContext&)> current_user;
};

// The page rows of the archives: name, size_kb ("12.5") and created in local time
// ("01.03.2026 14:05").
nlohmann::ordered_json backup_rows(const std::vector<BackupFile>& files);

// Content-Disposition of a download: the plain name when it needs no escaping,
// else its UTF-8 percent-encoding.
std::string attachment_disposition(std::string_view filename);

// GET /settings/backups, POST /settings/backups/create, GET /settings/backups/{filename},
// POST /settings/backups/restore at table positions 43 to 46.
void register_backup_routes(RouteTable& routes, BackupRouteServices services);

}  // namespace zelmo::core
