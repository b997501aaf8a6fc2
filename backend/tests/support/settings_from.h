#pragma once

#include <map>
#include <string>

#include "app/core/platform/settings.h"

namespace zelmo::testing {

// Settings from a fixed map instead of the process environment.
inline core::Settings settings_from(const std::map<std::string, std::string>& values) {
    core::FixedEnvironment environment;
    for (const auto& [name, value] : values) environment.set(name, value);
    return core::read_settings(environment);
}

}  // namespace zelmo::testing
