#include "app/core/platform/command_line.h"

#include <cctype>
#include <limits>
#include <optional>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

constexpr const char* HOST_MESSAGE = "Das Desktop-Backend darf nur auf localhost lauschen.\n";

std::string usage(const std::string& program) {
    return "Aufruf: " + program + " [-h] [--host HOST] --port PORT\n";
}

std::string help(const std::string& program) {
    return usage(program) +
           "\n"
           "Lokales ZELMO Zavovez Backend\n"
           "\n"
           "Optionen:\n"
           "  -h, --help   diese Hilfe zeigen und beenden\n"
           "  --host HOST  localhost oder 127.0.0.1 (Vorgabe: 127.0.0.1); gelauscht wird immer\n"
           "               auf 127.0.0.1\n"
           "  --port PORT  der TCP-Port, auf dem das Backend lauscht (erforderlich)\n";
}

CommandLineExit usage_error(const std::string& program, const std::string& message) {
    return {2, "", usage(program) + program + ": Fehler: " + message + "\n"};
}

// An integer as a command line gives it: optional blanks and sign, then digits.
std::optional<long long> parse_integer(std::string_view untrimmed) {
    const std::string_view text = trim_ascii(untrimmed, C_SPACE);
    std::size_t i = 0;
    const std::size_t end = text.size();
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == end) return std::nullopt;
    long long value = 0;
    for (; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        // Beyond any port: keep it out of range instead of overflowing.
        if (value < std::numeric_limits<int>::max()) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

std::variant<BackendOptions, CommandLineExit> parse_backend_command_line(
    const std::vector<std::string>& args, const std::string& program) {
    BackendOptions options;
    std::optional<std::string> port_text;
    std::vector<std::string> unknown;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") return CommandLineExit{0, help(program), ""};
        std::string name = arg;
        std::optional<std::string> value;
        if (arg.rfind("--", 0) == 0) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
        }
        if (name == "--port" || name == "--host") {
            if (!value) {
                // A following word that looks like an option is no value.
                if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
                                             !parse_integer(args[i + 1]))) {
                    return usage_error(program, "Argument " + name + ": ein Wert wird erwartet");
                }
                value = args[++i];
            }
            if (name == "--port") {
                port_text = *value;
            } else {
                options.host = *value;
            }
        } else {
            unknown.push_back(arg);
        }
    }

    if (!port_text) return usage_error(program, "das Argument --port ist erforderlich");
    const auto port = parse_integer(*port_text);
    if (!port) {
        return usage_error(program, "Argument --port: keine ganze Zahl: '" + *port_text + "'");
    }
    if (!unknown.empty()) {
        std::string list;
        for (const auto& arg : unknown) list += (list.empty() ? "" : " ") + arg;
        return usage_error(program, "unbekannte Argumente: " + list);
    }
    options.port = *port;

    if (options.host != "localhost" && options.host != "127.0.0.1") {
        return CommandLineExit{1, "", HOST_MESSAGE};
    }
    return options;
}

}  // namespace zelmo::core
