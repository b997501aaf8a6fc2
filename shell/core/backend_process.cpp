/*
 * Turns a port number into the backend's command line, tied to the loopback address, and passes on
 * the outcome of ChildProcess::start.
 */
#include "core/backend_process.h"

#include <string>

#include "core/local_port.h"

namespace zelmo::shell {

Outcome<std::unique_ptr<ChildProcess>> start_backend(const std::filesystem::path& program,
                                                     std::uint16_t port) {
    return ChildProcess::start(program,
                               {"--host", LOOPBACK_ADDRESS, "--port", std::to_string(port)});
}

}  // namespace zelmo::shell
