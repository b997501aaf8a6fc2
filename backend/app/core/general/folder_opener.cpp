#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "app/core/general/general_pages.h"

extern char** environ;

namespace zelmo::core {

std::string_view file_manager_program(Platform platform) {
    switch (platform) {
        case Platform::windows:
            return "explorer.exe";
        case Platform::macos:
            return "open";
        default:
            return "xdg-open";
    }
}

bool open_folder_in_file_manager(const std::filesystem::path& folder) {
    std::string program(file_manager_program());
    std::string argument = folder.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The server's threads block SIGTERM and SIGINT; the file manager must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return false;
    // Not waited for by the request; reaped in the background so it leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

}  // namespace zelmo::core
