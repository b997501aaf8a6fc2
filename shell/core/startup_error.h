#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelmo::shell {

inline constexpr std::size_t LOG_TAIL_LINES = 12;
inline constexpr const char* BACKEND_NOT_ANSWERING =
    "Das lokale ZELMO-Zavovez-Backend antwortet nicht.";
inline constexpr const char* STARTUP_FALLBACK_TEXT = "ZELMO Zavovez konnte nicht gestartet werden.";

// Looks up an environment variable; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
EnvironmentLookup process_environment();

// The backend log under LOCALAPPDATA, else APPDATA, joined with "\" (the Windows rule).
std::optional<std::string> windows_backend_log_path(const EnvironmentLookup& environment);

// The home folder of the user account the program runs as (the password database; POSIX).
using HomeLookup = std::function<std::optional<std::string>()>;
std::optional<std::string> account_home();

// The backend log in its data folder under XDG_DATA_HOME (absolute only), else
// ~/.local/share: the backend's own rule, so both find the same folder.
std::optional<std::string> xdg_backend_log_path(const EnvironmentLookup& environment,
                                                const HomeLookup& home_of_account = account_home);

// The last 12 lines of the log, joined with "\n"; nothing when the file cannot be read or
// is not valid UTF-8.
std::optional<std::string> read_log_tail(const std::filesystem::path& log_path);

// What the backend wrote to standard error on a refused start, as the start page shows it:
// its own German lines as they stand (the system's error texts in them unchanged), and the
// lines of a C++ exception trace in German, without the exception's type.
std::string backend_reason(std::string_view backend_errors);

// The message, what the backend last wrote to standard error (when not blank), the log
// path and the tail, as the start page shows them.
std::string startup_details_text(std::string_view message,
                                 const std::optional<std::string>& log_path,
                                 const std::optional<std::string>& log_tail,
                                 std::string_view backend_errors = {});

// A JSON string literal; nothing when the text is not valid UTF-8.
std::optional<std::string> json_string_literal(std::string_view text);

// "window.showStartupError(<literal>);"
std::string startup_error_script(std::string_view details);

}  // namespace zelmo::shell
