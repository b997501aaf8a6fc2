#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_settings.h"
#include "app/core/db/database_url.h"
#include "app/core/db/engine.h"

#include "support/server_required.h"
#include "support/temp_dir.h"

namespace zelmo::core::testing {

inline constexpr const char* TEST_KEY_TEXT = "database tests key text";

// A temporary folder removed with its contents.
struct TempDir : zelmo::testing::TempDir {
    TempDir() : zelmo::testing::TempDir("zelmo-db-test") {}
};

inline std::optional<std::string> postgres_test_url() {
    const char* url = std::getenv("ZELMO_TEST_PG_URL");
    if (!url || !*url) return std::nullopt;
    return std::string(url);
}

// A fresh schema name per test, so tests can share one server.
inline std::string unique_name(const std::string& prefix) {
    std::random_device rd;
    return prefix + "_" + std::to_string(rd() % 1000000000u);
}

inline DatabaseSettings sqlite_settings(const std::filesystem::path& file) {
    DatabaseSettings settings;
    settings.raw_database_url = settings.database_url = "sqlite:///" + file.string();
    return settings;
}

// A fresh schema named after `prefix` on the test PostgreSQL server (`url`).
inline DatabaseSettings postgres_settings(const std::string& url, const std::string& prefix) {
    DatabaseSettings settings;
    settings.raw_database_url = url;
    settings.db_schema = unique_name(prefix);
    settings.db_create_schema = true;
    settings.database_url = build_database_url(url, settings.db_schema);
    return settings;
}

// A fresh test database of the dialect: an SQLite file `<prefix>.db` in `dir`, or a new
// schema on the test PostgreSQL server; none when that server is not set.
inline std::optional<DatabaseSettings> dialect_test_settings(Dialect dialect,
                                                             const std::filesystem::path& dir,
                                                             const std::string& prefix) {
    if (dialect == Dialect::sqlite) return sqlite_settings(dir / (prefix + ".db"));
    auto url = postgres_test_url();
    if (!url) return std::nullopt;
    return postgres_settings(*url, prefix);
}

#define ZELMO_POSTGRES_MISSING() \
    ZELMO_SERVER_MISSING("ZELMO_TEST_PG_URL is not set (scripts/start-postgres)")

}  // namespace zelmo::core::testing

#define ZELMO_REQUIRE_POSTGRES(url_variable)                               \
    auto url_variable##_opt = ::zelmo::core::testing::postgres_test_url(); \
    if (!url_variable##_opt) ZELMO_POSTGRES_MISSING();                     \
    const std::string url_variable = *url_variable##_opt
