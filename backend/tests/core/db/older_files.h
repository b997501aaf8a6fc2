#pragma once

// SQLite files as earlier builds left them, for the tests of the start-up upkeep.

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace zelmo::core::testing {

// Runs SQL on the file directly, without the engine's rules (foreign keys off).
inline void run_sql_on_file(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc =
        sqlite3_exec(db, ("PRAGMA foreign_keys = OFF; " + sql).c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The file of the build before ids were AUTOINCREMENT: every table, index and trigger of
// fixtures/sqlite_schema_without_autoincrement.sql (a "table|index|trigger name" line, then
// its SQL).
inline void make_file_before_autoincrement(const std::filesystem::path& file) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "fixtures" /
                     "sqlite_schema_without_autoincrement.sql");
    ASSERT_TRUE(in.good());
    const std::regex head("(table|index|trigger) [A-Za-z0-9_]+");
    std::string statements, statement, line;
    auto flush = [&] {
        while (!statement.empty() && (statement.back() == '\n' || statement.back() == ';'))
            statement.pop_back();
        if (!statement.empty()) statements += statement + ";\n";
        statement.clear();
    };
    while (std::getline(in, line)) {
        if (std::regex_match(line, head)) {
            flush();
            continue;
        }
        statement += line + "\n";
    }
    flush();
    ASSERT_EQ(statements.find("AUTOINCREMENT"), std::string::npos);
    run_sql_on_file(file, statements);
}

}  // namespace zelmo::core::testing
