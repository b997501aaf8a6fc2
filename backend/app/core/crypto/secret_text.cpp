/*
 * Picks a secret's text from its possible sources in a fixed order of precedence; the first that
 * applies decides, and running out of sources throws.
 */
#include "app/core/crypto/secret_text.h"

#include <stdexcept>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {

// Unset counts as development. Only the whole word matches, in either case: "Production" does,
// "prod" does not.
bool is_production_env(const std::optional<std::string>& env) {
    return ascii_lower(strip_whitespace(env.value_or("development"))) == "production";
}

std::string settle_secret_text(const std::optional<std::string>& configured, bool desktop,
                               const std::function<std::string()>& desktop_key_text,
                               const std::optional<std::string>& env,
                               const std::optional<std::string>& development,
                               std::string_view configured_name,
                               std::string_view development_name) {
    if (configured && !configured->empty()) return *configured;
    if (desktop) {
        // Calling an empty std::function would throw std::bad_function_call, which names no cause.
        if (!desktop_key_text)
            throw std::logic_error("desktop_key_text fehlt für die Desktop-Ausgabe");
        return desktop_key_text();
    }
    // Tested before the development text, so one left set in production is never used.
    if (is_production_env(env)) {
        throw std::runtime_error(std::string(configured_name) +
                                 " must be configured in production");
    }
    if (development && !development->empty()) return *development;
    throw std::runtime_error(std::string(configured_name) + " or " + std::string(development_name) +
                             " must be configured");
}

}  // namespace zelmo::core
