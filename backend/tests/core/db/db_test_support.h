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
#include "app/core/db/engine.h"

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

// Without a PostgreSQL server a test skips itself, except under CI (CI=true), where a
// missing server must fail the run instead of letting it pass unseen.
inline void skip_or_fail_without_postgres() {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true")
        GTEST_FAIL() << "ZELMO_TEST_PG_URL is not set, but CI=true needs the PostgreSQL tests";
    GTEST_SKIP() << "ZELMO_TEST_PG_URL is not set (scripts/start-postgres)";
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

}  // namespace zelmo::core::testing

#define ZELMO_REQUIRE_POSTGRES(url_variable)                               \
    auto url_variable##_opt = ::zelmo::core::testing::postgres_test_url(); \
    if (!url_variable##_opt) {                                             \
        ::zelmo::core::testing::skip_or_fail_without_postgres();           \
        return;                                                            \
    }                                                                      \
    const std::string url_variable = *url_variable##_opt
