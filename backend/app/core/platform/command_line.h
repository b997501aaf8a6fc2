#pragma once

// The command line of zelmo_backend: --port (required, a whole number from 1 to 65535) and
// --host (exactly "localhost" or "127.0.0.1", default "127.0.0.1"). It is checked before
// the program binds its port or touches its data folder.

#include <string>
#include <variant>
#include <vector>

namespace zelmo::core {

struct BackendOptions {
    std::string host = "127.0.0.1";
    long long port = 0;
};

// The program ends without starting: the text for standard output or error, and the status.
struct CommandLineExit {
    int status = 0;
    std::string out;
    std::string err;
};

std::variant<BackendOptions, CommandLineExit> parse_backend_command_line(
    const std::vector<std::string>& args, const std::string& program = "zelmo_backend");

}  // namespace zelmo::core
