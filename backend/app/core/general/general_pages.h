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

// The landing page, the first-run setup, the dashboard, the about page with its folder
// opener and the two legal pages, at their table positions (15-18, 47, 48, 143, 144).
void register_general_pages(RouteTable& routes, GeneralPagesOptions options = {});

// "2026-07-26T08:15:30.123456+00:00": UTC, microseconds left out when they are zero.
std::string utc_iso_timestamp(std::chrono::system_clock::time_point time);

}  // namespace zelmo::core
