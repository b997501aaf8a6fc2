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

}  // namespace zelmo::core::testing

#define ZELMO_REQUIRE_POSTGRES(url_variable)                                           \
    auto url_variable##_opt = ::zelmo::core::testing::postgres_test_url();             \
    if (!url_variable##_opt)                                                           \
        ZELMO_SERVER_MISSING("ZELMO_TEST_PG_URL is not set (scripts/start-postgres)"); \
    const std::string url_variable = *url_variable##_opt
