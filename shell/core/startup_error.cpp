/*
 * Builds the text shown when start-up fails and wraps it in a script call for the start page.
 * startup_details_text joins the message, the backend's standard error output as rewritten by
 * backend_reason, the log path and the log tail; startup_error_script then escapes the result as a
 * JSON string. Invalid UTF-8 from the backend or the log is replaced or refused on the way, since
 * one bad byte in the final text would reduce the script to the fixed fallback message. The log
 * path functions read the environment through a function passed in.
 */
#include "core/startup_error.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/utf8.h"

namespace zelmo::shell {

EnvironmentLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name)) return std::string(value);
        return std::nullopt;
    };
}

std::optional<std::string> windows_backend_log_path(const EnvironmentLookup& environment) {
    auto base = environment("LOCALAPPDATA");
    if (!base) base = environment("APPDATA");
    if (!base) return std::nullopt;
    return *base + "\\ZELMO\\Zavovez\\logs\\zelmo-zavovez.log";
}

std::optional<std::string> xdg_backend_log_path(const EnvironmentLookup& environment,
                                                const HomeLookup& home_of_account) {
    // The backend's rule for its data folder (app_data_dir), without ZELMO_DATA_DIR: an
    // empty or relative XDG_DATA_HOME counts as unset (the XDG rule), an empty HOME too,
    // and then the account's home folder stands in.
    std::optional<std::string> base;
    // The conditions run in order, so the account lookup is made only when both variables are
    // unusable; an empty lookup function counts as no home.
    if (auto data_home = environment("XDG_DATA_HOME"); data_home && data_home->starts_with('/')) {
        base = *data_home;
    } else if (auto home = environment("HOME"); home && !home->empty()) {
        base = *home + "/.local/share";
    } else if (auto account = home_of_account ? home_of_account() : std::nullopt) {
        base = *account + "/.local/share";
    }
    if (!base) return std::nullopt;
    return *base + "/ZELMO/Zavovez/logs/zelmo-zavovez.log";
}

std::optional<std::string> read_log_tail(const std::filesystem::path& log_path) {
    std::ifstream file(log_path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The whole file is checked, so one invalid byte anywhere, even before the last lines, gives
    // no tail.
    if (file.bad() || !is_valid_utf8(text)) return std::nullopt;

    // The views in lines point into text, which must outlive them and stay unmodified.
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // The last line may lack its newline. A final newline adds no empty line: "a\nb\n" gives
        // two lines, as "a\nb" does.
        if (end == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        auto line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest.remove_prefix(end + 1);
    }

    // With 15 lines and a limit of 12, first is 3; with 12 or fewer it stays 0, which avoids an
    // unsigned underflow.
    const std::size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) tail += '\n';
        tail += lines[i];
    }
    return tail;
}

namespace {

// "std::filesystem::__cxx11::filesystem_error" and the like: a qualified C++ name.
bool is_exception_type(std::string_view name) {
    // An ordinary message such as "Fehler" has no "::" and is refused. An empty name stops here
    // too, so front() below has a character to read.
    if (name.find("::") == std::string_view::npos) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != ':') return false;
    }
    return std::isalpha(static_cast<unsigned char>(name.front())) || name.front() == '_';
}

// libstdc++'s "filesystem error: <operation>: <system text> [<path>] [<path>]".
std::string german_filesystem_error(std::string_view what) {
    constexpr std::string_view prefix = "filesystem error: ";
    if (what.starts_with(prefix)) what.remove_prefix(prefix.size());
    // Example: "cannot create directories: Permission denied [/data/x]" splits into the operation
    // before the colon, the system text "Permission denied" and the path "/data/x". Without ": "
    // the operation is empty and the whole text is the rest.
    const auto colon = what.find(": ");
    const std::string_view operation =
        colon == std::string_view::npos ? std::string_view() : what.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? what : what.substr(colon + 2);
    std::string_view path;
    if (const auto open = rest.find(" ["); open != std::string_view::npos) {
        const auto close = rest.find(']', open);
        if (close != std::string_view::npos) path = rest.substr(open + 2, close - open - 2);
        rest = rest.substr(0, open);
    }
    const std::string system_text(rest);
    if (operation.starts_with("cannot create director") && !path.empty()) {
        return "Der Ordner " + std::string(path) + " kann nicht angelegt werden: " + system_text;
    }
    if (!path.empty()) return "Dateifehler bei " + std::string(path) + ": " + system_text;
    return "Dateifehler: " + system_text;
}

// One line of an exception trace, "<type>: <what>", in German.
std::string german_exception_line(std::string_view type, std::string_view what) {
    if (type.find("filesystem_error") != std::string_view::npos) {
        return german_filesystem_error(what);
    }
    if (type == "std::bad_alloc") return "Zu wenig Arbeitsspeicher.";
    // Our own exceptions carry German texts.
    if (type.starts_with("zelmo::") || type == "std::runtime_error" ||
        type == "std::invalid_argument" || type == "std::logic_error") {
        return std::string(what);
    }
    return "Interner Fehler: " + std::string(what);
}

}  // namespace

std::string backend_reason(std::string_view backend_errors) {
    std::string reason;
    std::string_view rest = backend_errors;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string shown(line);
        std::string_view body = line;
        std::string cause;
        constexpr std::string_view cause_prefix = "Ursache: ";
        // The prefix is set aside so that the type test sees the exception name, then put back in
        // front of the translated text.
        if (body.starts_with(cause_prefix)) {
            body.remove_prefix(cause_prefix.size());
            cause = cause_prefix;
        }
        // The search for a colon with a space passes over the "::" inside the type, so
        // "std::runtime_error: Port belegt" splits after runtime_error and shows only "Port
        // belegt".
        if (const auto colon = body.find(": ");
            colon != std::string_view::npos && is_exception_type(body.substr(0, colon))) {
            shown = cause + german_exception_line(body.substr(0, colon), body.substr(colon + 2));
        } else if (is_exception_type(body)) {
            // A line that is only a type has no text of its own: "std::bad_alloc" becomes "Zu
            // wenig Arbeitsspeicher."
            shown = cause + german_exception_line(body, "");
        }
        if (!reason.empty()) reason += '\n';
        reason += shown;
    }
    return reason;
}

std::string startup_details_text(std::string_view message,
                                 const std::optional<std::string>& log_path,
                                 const std::optional<std::string>& log_tail,
                                 std::string_view backend_errors) {
    std::string details(message);
    const std::string errors = backend_reason(to_valid_utf8(backend_errors));
    if (!is_blank(errors)) {
        details += "\n\nMeldung des Backends:\n";
        details += errors;
    }
    if (!log_path) return details;
    details += "\n\nDetails: ";
    // A POSIX path may hold bytes that are not UTF-8, so it is converted; read_log_tail has
    // already checked the tail.
    details += to_valid_utf8(*log_path);
    if (log_tail && !is_blank(*log_tail)) {
        details += "\n\nLetzte Backend-Meldungen:\n";
        details += *log_tail;
    }
    return details;
}

std::optional<std::string> json_string_literal(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::string literal = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                literal += "\\\"";
                break;
            case '\\':
                literal += "\\\\";
                break;
            case '\n':
                literal += "\\n";
                break;
            case '\r':
                literal += "\\r";
                break;
            case '\t':
                literal += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[7];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    literal += escaped;
                } else {
                    literal += c;
                }
        }
    }
    literal += '"';
    return literal;
}

std::string startup_error_script(std::string_view details) {
    // The literal is missing when details is not valid UTF-8. The fallback text is plain ASCII, so
    // its own literal can be dereferenced unchecked.
    const auto literal = json_string_literal(details);
    return "window.showStartupError(" +
           (literal ? *literal : *json_string_literal(STARTUP_FALLBACK_TEXT)) + ");";
}

}  // namespace zelmo::shell
