/*
 * Runs single SQL statements on a handle the caller owns and copies their first column out as
 * strings. Each runner gets its statement from one helper, which finalizes it on scope exit, so no
 * statement outlives its call. Failures come back as empty results, not exceptions.
 */
#include "app/core/backup/backup_queries.h"

#include <sqlite3.h>

#include <memory>

namespace zelmo::core {

namespace {

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Statement prepared(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        raw = nullptr;
    }
    // SQL holding only blanks or a comment prepares without error but gives a null statement, so
    // callers test the pointer.
    return Statement(raw, sqlite3_finalize);
}

std::string cell_text(sqlite3_stmt* statement) {
    // The text belongs to the statement and goes with the next step or finalize, hence the copy.
    const unsigned char* text = sqlite3_column_text(statement, 0);
    return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

std::optional<std::string> first_cell_text(sqlite3* db, std::string_view sql) {
    const Statement statement = prepared(db, sql);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return cell_text(statement.get());
}

std::string first_cell_or_error(sqlite3* db, std::string_view sql) {
    auto text = first_cell_text(db, sql);
    // The caller must compare the text itself: a statement without rows also ends here, with
    // whatever message the handle then holds.
    return text ? std::move(*text) : std::string(sqlite3_errmsg(db));
}

bool gives_row(sqlite3* db, std::string_view sql) {
    const Statement statement = prepared(db, sql);
    return statement && sqlite3_step(statement.get()) == SQLITE_ROW;
}

std::vector<std::string> column_texts(sqlite3* db, std::string_view sql) {
    std::vector<std::string> texts;
    const Statement statement = prepared(db, sql);
    if (!statement) return texts;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        if (text != nullptr) texts.emplace_back(reinterpret_cast<const char*>(text));
    }
    return texts;
}

}  // namespace zelmo::core
