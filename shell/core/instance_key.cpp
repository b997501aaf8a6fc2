/*
 * Builds the single-instance key from application id, user id and display session. Variables are
 * read through the lookup passed in.
 */
#include "core/instance_key.h"

#include <string_view>

namespace zelmo::shell {
namespace {

// An unset variable and an empty one both give "", so callers need only test empty().
std::string non_empty(const EnvironmentLookup& environment, const char* name) {
    auto value = environment(name);
    return value ? *value : std::string();
}

// "host:display.screen" without the screen; the host "unix" is the local socket, as no host.
std::string x11_display(std::string_view name) {
    // The last colon separates the number, so a host that itself contains colons stays whole.
    const auto colon = name.rfind(':');
    if (colon == std::string_view::npos) return std::string(name);
    std::string_view host = name.substr(0, colon);
    std::string_view number = name.substr(colon + 1);
    if (const auto dot = number.find('.'); dot != std::string_view::npos) {
        number = number.substr(0, dot);
    }
    if (host == "unix") host = {};
    return std::string(host) + ":" + std::string(number);
}

}  // namespace

std::string display_session_key(const EnvironmentLookup& environment) {
    const std::string wayland = non_empty(environment, "WAYLAND_DISPLAY");
    const std::string x11 = non_empty(environment, "DISPLAY");
    const std::string backends = non_empty(environment, "GDK_BACKEND");
    // Without a comma find gives npos and the whole text is taken; "x11,wayland" gives "x11".
    const std::string_view first = std::string_view(backends).substr(0, backends.find(','));
    const bool x11_first = first == "x11";
    const bool wayland_first = first == "wayland";
    // With both displays set and no preference Wayland wins. A preferred backend whose display is
    // missing gives "none", not the other one.
    if (!wayland.empty() && !x11_first) return "wayland:" + wayland;
    if (!x11.empty() && !wayland_first) return "x11:" + x11_display(x11);
    return "none";
}

std::string single_instance_key(const std::string& application_id, unsigned long user_id,
                                const EnvironmentLookup& environment) {
    return application_id + "." + std::to_string(user_id) + "." + display_session_key(environment);
}

}  // namespace zelmo::shell
