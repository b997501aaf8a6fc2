#pragma once

#include <cstdint>

#include "core/outcome.h"

namespace zelmo::shell {

inline constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

// Lets the system pick a free port on 127.0.0.1 by binding port 0; the listener is closed
// again before the backend starts.
Outcome<std::uint16_t> reserve_local_port();

}  // namespace zelmo::shell
