/*
 * Tests text settings without opening a connection. A cookie name is walked byte by byte; a
 * database address is first turned into engine options and, for PostgreSQL, then parsed by libpq
 * itself. The two check functions return silently on success and otherwise throw with a German
 * message.
 */
#include "app/core/platform/start_checks.h"

#include <memory>
#include <string>

#include <libpq-fe.h>

#include "app/core/db/database_url.h"
#include "app/core/platform/settings.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

bool is_http_token(std::string_view text) {
    static constexpr std::string_view TOKEN_MARKS = "!#$%&'*+-.^_`|~";
    if (text.empty()) return false;
    for (const char c : text) {
        // The ranges are spelled out so that the locale plays no part: "sitzung_1" passes, while
        // the bytes of "ü" match neither a range nor a mark.
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && TOKEN_MARKS.find(c) == std::string_view::npos) return false;
    }
    return true;
}

void check_cookie_name(std::string_view setting, std::string_view name) {
    if (is_http_token(name)) return;
    throw SettingsError(std::string(setting) + " ist kein gültiger Cookie-Name: '" +
                        std::string(name) +
                        "' (erlaubt sind Buchstaben, Ziffern und !#$%&'*+-.^_`|~, nicht leer).");
}

void check_database_address(std::string_view url) {
    const EngineOptions options = engine_options_for(url);
    if (options.dialect != Dialect::postgresql) return;
    char* raw_error = nullptr;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
        PQconninfoParse(options.connect_string.c_str(), &raw_error), &PQconninfoFree);
    // Wrapped only after the parse has filled raw_error. libpq allocates the text, so PQfreemem
    // must release it; it can be null when memory runs out, and the message then ends with a full
    // stop.
    const std::unique_ptr<char, decltype(&PQfreemem)> error(raw_error, &PQfreemem);
    if (parsed) return;
    const std::string reason = error ? std::string(strip_whitespace(error.get())) : std::string();
    throw SettingsError("DATABASE_URL wird von PostgreSQL nicht angenommen" +
                        (reason.empty() ? std::string(".") : ": " + reason));
}

}  // namespace zelmo::core
