// A failed statement is reported without its values, and a burst of failures with
// megabytes of bound data leaves the start-up lines in the log files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/db/startup.h"
#include "app/core/platform/logging.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(FailedStatement, NamesTheStatementAndItsValueKindsButNoValue) {
    install_data_key(TEST_KEY_TEXT);
    TempDir dir;
    auto settings = sqlite_settings(dir.path() / "fail.db");
    auto engine = Engine::create(settings);
    startup_event(*engine, settings, StartupSettings{.desktop_mode = false});
    DbSession session = engine->session();
    try {
        session.execute("INSERT INTO zavovez_users (id, username) VALUES (:id, :name)",
                        {{"id", std::int64_t{7}}, {"name", std::string("GEHEIMER-NAME")}});
        session.execute("INSERT INTO zavovez_users (id, username) VALUES (:id, :name)",
                        {{"id", std::int64_t{7}}, {"name", std::string("GEHEIMER-NAME")}});
        FAIL() << "the statements should fail";
    } catch (const DbError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("INSERT INTO zavovez_users (id, username) VALUES (:id, :name)"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("2 values: integer, text"), std::string::npos) << text;
        EXPECT_EQ(text.find("GEHEIMER-NAME"), std::string::npos) << text;
        EXPECT_EQ(error.kind(), DbError::Kind::other);  // NOT NULL, not a unique violation
    }
}

TEST(FailedStatement, ABurstOfFailuresKeepsTheStartUpLines) {
    install_data_key(TEST_KEY_TEXT);
    TempDir dir;
    const auto log_path = dir.path() / "zelmo-zavovez.log";
    open_log_file(log_path);
    logger("app.startup")->info("Start: Datenbank bereit");
    auto settings = sqlite_settings(dir.path() / "burst.db");
    auto engine = Engine::create(settings);
    startup_event(*engine, settings, StartupSettings{.desktop_mode = false});
    {
        DbSession session = engine->session();
        User first{.username = "logo", .password_hash = "x"};
        save_record(session, first);
        session.commit();
    }
    // A large value in every failing statement, as a logo upload has (200 of them
    // whole would fill the four log files many times).
    const std::string logo(200'000, 'L');
    for (int i = 0; i < 200; ++i) {
        DbSession session = engine->session();
        User twin{.username = "logo", .password_hash = logo};
        try {
            save_record(session, twin);
            ADD_FAILURE() << "a second user of the same name must fail";
        } catch (const DbError& error) {
            EXPECT_EQ(error.kind(), DbError::Kind::unique_violation);
            log_error_with_trace(*logger("app.web"), "Unbehandelter Fehler");
        }
    }
    close_log_file();

    std::string all;
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
        const std::filesystem::path path = log_path.string() + suffix;
        if (std::filesystem::exists(path)) all += file_text(path);
    }
    EXPECT_NE(all.find("Start: Datenbank bereit"), std::string::npos);
    EXPECT_EQ(all.find(std::string(100, 'L')), std::string::npos);  // no value logged
    EXPECT_NE(all.find("UNIQUE constraint failed"), std::string::npos);
}

}  // namespace

namespace {

TEST(FailedStatement, OnPostgresqlAUniqueViolationIsToldApartWithoutItsValues) {
    ZELMO_REQUIRE_POSTGRES(url);
    install_data_key(TEST_KEY_TEXT);
    DatabaseSettings settings = postgres_settings(url, "failed");
    auto engine = Engine::create(settings);
    startup_event(*engine, settings, StartupSettings{.desktop_mode = false});
    DbSession session = engine->session();
    User first{.username = "GEHEIMER-NAME", .password_hash = "GEHEIMES-HASH"};
    save_record(session, first);
    session.commit();
    User twin = first;
    twin.id = 0;
    try {
        save_record(session, twin);
        FAIL() << "a second user of the same name must fail";
    } catch (const DbError& error) {
        EXPECT_EQ(error.kind(), DbError::Kind::unique_violation);
        EXPECT_EQ(error.sqlstate(), "23505");
        const std::string text = error.what();
        EXPECT_NE(text.find("INSERT INTO"), std::string::npos) << text;
        EXPECT_EQ(text.find("GEHEIME"), std::string::npos) << text;
    }
}

}  // namespace
