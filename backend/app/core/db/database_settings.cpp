#include "app/core/db/database_settings.h"

#include "app/core/db/database_url.h"

namespace zelmo::core {
namespace {

std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (value && value->empty()) return std::nullopt;
    return value;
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
        if (auto value = non_empty(env, name)) {
            settings.admin_database_url = *value;
            break;
        }
    }
    std::string role =
        non_empty(env, "DB_APP_ROLE").value_or(database_username(settings.raw_database_url));
    settings.db_app_role = validate_identifier(role, "DB_APP_ROLE");
    settings.database_url = build_database_url(settings.raw_database_url, settings.db_schema);
    return settings;
}

}  // namespace zelmo::core
