/*
 * Checks how the single-instance key is put together from an application id, a user number and the
 * display session. Each case supplies a small environment through a lookup function, so the real
 * environment of the test run has no influence.
 */
#include "core/instance_key.h"

#include <gtest/gtest.h>

#include <map>

namespace zelmo::shell {
namespace {

// The lookup owns its copy of the map and can outlive the argument. An absent name gives nullopt,
// while a name set to "" gives an empty string, a difference the WAYLAND_DISPLAY case below relies
// on.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(SingleInstanceKey, IsTheUserAndTheDisplaySession) {
    // For X11 the screen number is dropped and "unix:0" equals ":0", so "unix:0.1" gives "x11:"
    // plus ":0". A Wayland display takes precedence over DISPLAY unless GDK_BACKEND asks for x11,
    // and an empty one counts as unset.
    struct Case {
        std::map<std::string, std::string> environment;
        std::string display;
    } cases[] = {
        {{{"DISPLAY", ":0"}}, "x11::0"},
        {{{"DISPLAY", ":0.0"}}, "x11::0"},
        {{{"DISPLAY", "unix:0.1"}}, "x11::0"},
        {{{"DISPLAY", ":1"}}, "x11::1"},
        {{{"DISPLAY", "localhost:10.0"}}, "x11:localhost:10"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "wayland:wayland-0"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", "x11"}}, "x11::0"},
        {{{"WAYLAND_DISPLAY", "wayland-1"}, {"GDK_BACKEND", "wayland,x11"}}, "wayland:wayland-1"},
        {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":2"}}, "x11::2"},
        {{}, "none"},
        // The runtime folder plays no part: the same display with and without it.
        {{{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "x11::0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(single_instance_key("ch.zelmo.zavovez", 1000, environment_of(c.environment)),
                  "ch.zelmo.zavovez.1000." + c.display)
            << ::testing::PrintToString(c.environment);
    }
    // Two users on the same display must get different keys.
    const auto display = environment_of({{"DISPLAY", ":0"}});
    EXPECT_NE(single_instance_key("ch.zelmo.zavovez", 1000, display),
              single_instance_key("ch.zelmo.zavovez", 1001, display));
}

}  // namespace
}  // namespace zelmo::shell
