#pragma once

#include <memory>

#include "app/core/runtime.h"
#include "app/core/settings.h"
#include "app/core/web/application.h"

namespace zelmo {

// The whole backend application: the frame with every subsystem's routes, template
// globals, per-request services and start-up step, wired in the order of start.
struct BackendApplication {
    core::Settings settings;
    std::unique_ptr<core::Application> app;
};

// Reads the remaining settings and assembles the application. The data key must be
// installed already. Throws on a start refusal.
std::unique_ptr<BackendApplication> assemble_backend(
    const core::Environment& env = core::process_environment());

}  // namespace zelmo
