#pragma once

#include <memory>

#include "app/core/backup/local_backups.h"
#include "app/core/db/change_notices.h"
#include "app/core/db/database_settings.h"
#include "app/core/db/engine.h"
#include "app/core/db/startup.h"
#include "app/core/general/general_pages.h"
#include "app/core/platform/runtime.h"
#include "app/core/platform/settings.h"
#include "app/core/web/application.h"

namespace zelmo {

// The whole backend application: the frame with every subsystem's routes, template
// globals, per-request services and start-up step, wired in the order of start.
struct BackendApplication {
    core::Settings settings;
    core::DatabaseSettings database;
    std::shared_ptr<core::Engine> engine;
    std::shared_ptr<core::LocalBackups> backups;
    core::StartupHooks startup_hooks;
    // PostgreSQL: hears what the other processes on the database commit (after the start).
    std::unique_ptr<core::ChangeListener> change_listener;
    std::unique_ptr<core::Application> app;
};

// Database configuration, the remaining settings and the application, in the order of
// start. The data key must be installed already; no database connection is opened
// until the start-up step runs. Throws on a start refusal. `env` must outlive the
// application; tests pass their own folder opener so that nothing is launched.
std::unique_ptr<BackendApplication> assemble_backend(
    const core::Environment& env = core::process_environment(),
    core::FolderOpener open_folder = core::open_folder_in_file_manager);

}  // namespace zelmo
