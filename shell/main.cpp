#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/shell_app.h"
#include "platform/gtk/gtk_platform.h"

int main() {
    zelmo::shell::ShellOptions options;
    // Test-only: a shorter health wait, so a test of the start-up error need not take 90 s.
    if (const char* text = std::getenv("ZELMO_SHELL_HEALTH_TIMEOUT_MS")) {
        long milliseconds = 0;
        const auto [end, error] = std::from_chars(text, text + std::strlen(text), milliseconds);
        if (error == std::errc() && *end == '\0' && milliseconds > 0) {
            options.health_deadline = std::chrono::milliseconds(milliseconds);
        }
    }
    zelmo::shell::GtkPlatform platform;
    return zelmo::shell::run_shell(platform, options);
}
