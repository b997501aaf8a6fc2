#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/core/platform/runtime.h"
#include "app/core/web/route_table.h"

namespace zelmo::core {

inline constexpr std::size_t LOGO_MAX_BYTES = 2'000'000;

// Starts the system's file manager on a folder without waiting for it; false when
// the program cannot be started.
using FolderOpener = std::function<bool(const std::filesystem::path& folder)>;

// "explorer.exe" on Windows, "open" on macOS, else "xdg-open".
std::string_view file_manager_program(Platform platform = current_platform());
// The default opener: the file manager program with the folder as its only argument,
// started from an argument vector (never through a shell).
bool open_folder_in_file_manager(const std::filesystem::path& folder);

struct GeneralPagesOptions {
    // The data folder and settings.json; must outlive the application.
    const Environment* env = &process_environment();
    FolderOpener open_folder = open_folder_in_file_manager;
};

// Each page's handlers, bound by name (landing_routes.cpp, setup_routes.cpp, ...).
void bind_landing_routes(RouteBindings& bindings);
void bind_setup_routes(RouteBindings& bindings, std::shared_ptr<const GeneralPagesOptions> options);
void bind_dashboard_routes(RouteBindings& bindings,
                           std::shared_ptr<const GeneralPagesOptions> options);
void bind_about_routes(RouteBindings& bindings, std::shared_ptr<const GeneralPagesOptions> options);
void bind_legal_routes(RouteBindings& bindings);

// All of the above: landing, desktop_setup, save_desktop_setup, dashboard,
// open_about_folder, about_zelmo, terms, privacy.
void bind_general_pages(RouteBindings& bindings, GeneralPagesOptions options = {});

}  // namespace zelmo::core
