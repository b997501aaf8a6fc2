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

// backups_page, create_backup_route, download_backup, restore_backup_route, bound by name.
void bind_backup_routes(RouteBindings& bindings, BackupRouteServices services);

}  // namespace zelmo::core
