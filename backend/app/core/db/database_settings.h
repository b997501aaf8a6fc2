#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/platform/runtime.h"

namespace zelmo::core {

// How settings reach this module: the assembly passes the real environment,
// tests pass a map.

struct DatabaseSettings {
    std::string raw_database_url;  // RAW_DATABASE_URL
    std::string database_url;      // the effective address (build_database_url)
    std::string db_schema;         // not trimmed
    bool db_create_schema = false;
    std::string admin_database_url;  // empty: none configured
    std::string db_app_role;         // validated identifier, may be empty
    // DB_POOL_SIZE: the most connections the pool opens (PostgreSQL needs one more per
    // process, for the change notices).
    std::size_t pool_size = 20;
    // DB_POOL_IDLE_SECONDS: how long a pooled connection beyond the few kept may stay idle.
    std::size_t pool_idle_seconds = 60;
};

inline constexpr std::string_view DEFAULT_DATABASE_URL = "sqlite:///./zelmo_zavovez.db";

// Settles the database settings once at start. The desktop edition uses
// desktop_url (zelmo.db in the data folder) and ignores DATABASE_URL.
// Throws DatabaseConfigError for a DB_APP_ROLE or DB_SCHEMA that is not an identifier.
DatabaseSettings read_database_settings(const Environment& env, bool desktop_mode,
                                        std::string_view desktop_url);

}  // namespace zelmo::core
