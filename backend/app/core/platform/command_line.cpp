#include "app/core/platform/command_line.h"

#include <cctype>
#include <optional>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

constexpr const char* HOST_MESSAGE = "Das Desktop-Backend darf nur auf localhost lauschen.\n";
constexpr long long MAX_PORT = 65535;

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
           "  --port PORT  der TCP-Port von 1 bis 65535, auf dem das Backend lauscht\n"
           "               (erforderlich)\n";
}

CommandLineExit usage_error(const std::string& program, const std::string& message) {
    return {2, "", usage(program) + program + ": Fehler: " + message + "\n"};
}

// A TCP port as a command line gives it: optional blanks and "+", then the digits of a
// whole number from 1 to 65535. Anything else (a sign, a fraction, letters, a number out of
// range) is no port.
std::optional<long long> parse_port(std::string_view untrimmed) {
    std::string_view text = trim_ascii(untrimmed, C_SPACE);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > MAX_PORT) return std::nullopt;  // also keeps long digit runs from overflowing
    }
    if (value < 1) return std::nullopt;
    return value;
}

// A following word that looks like an option is no value; a negative number is a value
// (which the port check then refuses as typed).
bool looks_like_option(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return false;
    return !std::isdigit(static_cast<unsigned char>(word[1]));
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
                if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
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
    const auto port = parse_port(*port_text);
    if (!port) {
        return usage_error(
            program, "Argument --port: keine Portnummer (eine ganze Zahl von 1 bis 65535): '" +
                         *port_text + "'");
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
