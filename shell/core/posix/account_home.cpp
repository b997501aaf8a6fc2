/*
 * Looks up the real user's home folder in the account database; a missing entry or empty folder
 * gives nullopt.
 */
#include <pwd.h>
#include <unistd.h>

#include "core/startup_error.h"

namespace zelmo::shell {

std::optional<std::string> account_home() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return std::string(entry->pw_dir);
    }
    return std::nullopt;
}

}  // namespace zelmo::shell
