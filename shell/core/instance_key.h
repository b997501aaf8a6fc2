#pragma once

#include <string>

#include "core/startup_error.h"

namespace zelmo::shell {

// The display session a start belongs to, as the window system names it: "wayland:" and the
// compositor's socket, or "x11:" and the X display without its screen number (":0.0" and
// "unix:0" are ":0"); "none" without a display. GDK_BACKEND, when it names a backend first,
// decides which of the two a start uses, as it decides for GTK.
std::string display_session_key(const EnvironmentLookup& environment);

// The single-instance key: one running shell per user and display session. It does not
// depend on XDG_RUNTIME_DIR, which a start from a plain terminal or a service may lack.
std::string single_instance_key(const std::string& application_id, unsigned long user_id,
                                const EnvironmentLookup& environment);

}  // namespace zelmo::shell
