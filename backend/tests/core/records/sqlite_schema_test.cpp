// The tables and indexes a new SQLite database gets are exactly those of sqlite_schema.sql
// beside this file: the layout databases in the field were made with, but ids that are
// AUTOINCREMENT (files of that layout are brought to it once, core/db/sqlite_foreign_keys_test).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/core/db/startup.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

TEST(SqliteSchema, NewDatabasesGetTheKnownTablesAndIndexes) {
    install_data_key(TEST_KEY_TEXT);
    TempDir dir;
    auto settings = sqlite_settings(dir.path() / "schema.db");
    auto engine = Engine::create(settings);
    startup_event(*engine, settings, StartupSettings{.desktop_mode = false});
    DbSession session = engine->session();
    std::string actual;
    for (const auto& row :
         session.query("SELECT type || ' ' || name || char(10) || coalesce(sql, '') || ';' FROM "
                       "sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"))
        actual += row.text(0).value_or("") + "\n";
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "sqlite_schema.sql");
    ASSERT_TRUE(in.good());
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str());
}

}  // namespace
