/*
 * Fills the database settings from the environment. The raw address is settled first, because the
 * default role and the effective address are derived from it. A variable set to an empty text acts
 * like an unset one, while an unusable number or role throws DatabaseConfigError.
 */
#include "app/core/db/database_settings.h"

#include "app/core/db/database_url.h"

#include <charconv>
#include <string>

namespace zelmo::core {
namespace {

std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// A whole number from 1 to `highest`, else the start stops naming the setting.
std::size_t count_setting(const Environment& env, std::string_view name, std::size_t fallback,
                          std::size_t highest) {
    const auto value = non_empty(env, name);
    if (!value) return fallback;
    std::size_t n = 0;
    const char* end = value->data() + value->size();
    auto [stop, error] = std::from_chars(value->data(), end, n);
    // from_chars stops at the first character that is not a digit, so "20x" leaves `stop` before
    // `end` and is refused. A minus sign or a leading blank fails at once, and a number too large
    // for size_t sets `error`.
    if (error != std::errc() || stop != end || n < 1 || n > highest)
        throw DatabaseConfigError(std::string(name) + " must be a whole number from 1 to " +
                                  std::to_string(highest) + ": '" + *value + "'");
    return n;
}

}  // namespace

DatabaseSettings read_database_settings(const Environment& env, bool desktop_mode,
                                        std::string_view desktop_url) {
    DatabaseSettings settings;
    settings.raw_database_url =
        desktop_mode ? std::string(desktop_url)
                     : non_empty(env, "DATABASE_URL").value_or(std::string(DEFAULT_DATABASE_URL));
    settings.db_schema = env.get("DB_SCHEMA").value_or("");
    settings.db_create_schema = env.get("DB_CREATE_SCHEMA").value_or("0") == "1";
    for (const char* name :
         {"DB_ADMIN_DATABASE_URL", "DATABASE_ADMIN_URL", "SUPABASE_ADMIN_DATABASE_URL"}) {
        // The first name with a value wins; with none set, the admin address stays empty.
        if (auto value = non_empty(env, name)) {
            settings.admin_database_url = *value;
            break;
        }
    }
    // A role taken from the address passes the same identifier check, so a user name such as
    // "my-app" is refused under the DB_APP_ROLE label.
    std::string role =
        non_empty(env, "DB_APP_ROLE").value_or(database_username(settings.raw_database_url));
    settings.db_app_role = validate_identifier(role, "DB_APP_ROLE");
    settings.database_url = build_database_url(settings.raw_database_url, settings.db_schema);
    settings.pool_size = count_setting(env, "DB_POOL_SIZE", settings.pool_size, 1000);
    settings.pool_idle_seconds =
        count_setting(env, "DB_POOL_IDLE_SECONDS", settings.pool_idle_seconds, 86400);
    return settings;
}

}  // namespace zelmo::core
