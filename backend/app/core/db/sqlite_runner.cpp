/*
 * Runs SQL on a pooled connection's raw SQLite handle. run_sqlite takes the prepared statement
 * from the connection's cache or prepares it, binds the values by position, steps it to the end
 * and copies out rows if asked. A failure along the way passes through throw_sqlite_error, which
 * sorts SQLite's codes into the kinds of DbError. Calls with the same text share one statement
 * object, so a run must be over before the same text runs again on that connection.
 */
#include "app/core/db/sqlite_runner.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/core/db/statement_errors.h"

namespace zelmo::core {

namespace {

[[noreturn]] void throw_sqlite_error(sq::sqlite3* handle, int code, std::string_view sql_text,
                                     const SqlParams& params) {
    // SQLite describes the handle's latest call here, so this must run before anything else uses
    // the handle. The message is copied into the exception before unwinding lets StatementUse
    // reset the statement.
    const int extended = sq::sqlite3_extended_errcode(handle);
    DbError::Kind kind = DbError::Kind::other;
    const int system_error = sq::sqlite3_system_errno(handle);
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
    // SQLITE_BUSY. Unique violations need the extended code, as the primary one is the same for
    // every constraint.
    if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
        kind = DbError::Kind::busy;
    else if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY)
        kind = DbError::Kind::unique_violation;
    else if ((code & 0xff) == SQLITE_FULL ||
             ((code & 0xff) == SQLITE_IOERR && (system_error == ENOSPC || system_error == EDQUOT)))
        kind = DbError::Kind::disk_full;
    throw DbError(kind,
                  std::string(sq::sqlite3_errmsg(handle)) + statement_context(sql_text, params));
}

sq::sqlite3_stmt* cached_statement(PooledConnection& connection, std::string_view sql_text,
                                   const SqlParams& params) {
    auto found = connection.statements.find(std::string(sql_text));
    if (found != connection.statements.end()) return found->second;
    // A full cache is emptied whole, so a statement pointer from an earlier call must not be kept
    // across this one.
    if (connection.statements.size() >= STATEMENT_CACHE_LIMIT) connection.drop_statements();
    sq::sqlite3_stmt* statement = nullptr;
    // The argument for the rest of the text is null, so only the first statement of a text is
    // prepared: pass one statement per call.
    const int rc = sq::sqlite3_prepare_v3(connection.handle, sql_text.data(),
                                          static_cast<int>(sql_text.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) throw_sqlite_error(connection.handle, rc, sql_text, params);
    // A text of blanks or comments prepares without error but gives no statement.
    if (statement == nullptr) throw std::logic_error("empty SQL statement");
    connection.statements.emplace(std::string(sql_text), statement);
    return statement;
}

// Resets and unbinds the statement whatever happens, so the cache never keeps one
// half-run or holding a bound value.
struct StatementUse {
    sq::sqlite3_stmt* statement;
    ~StatementUse() {
        sq::sqlite3_reset(statement);
        sq::sqlite3_clear_bindings(statement);
    }
};

// SQLITE_TRANSIENT names its type outside the namespace SOCI's header puts the API in.
sq::sqlite3_destructor_type copied_text() {
    // SQLITE_TRANSIENT is the value -1 cast to a destructor pointer; it makes SQLite copy the text
    // during the bind call.
    return reinterpret_cast<sq::sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));
}

void bind_sqlite(PooledConnection& connection, sq::sqlite3_stmt* statement,
                 std::string_view sql_text, const SqlParams& params) {
    // A placeholder left unbound would silently count as NULL, hence the check. SQLite counts a
    // name used twice in one text as a single parameter.
    if (sq::sqlite3_bind_parameter_count(statement) != static_cast<int>(params.size()))
        throw std::logic_error("placeholder count differs from the values: " +
                               std::string(sql_text));
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        const SqlValue& param = params[i];
        int rc = SQLITE_OK;
        if (auto p = std::get_if<std::int64_t>(&param)) {
            rc = sq::sqlite3_bind_int64(statement, at, *p);
        } else if (auto p = std::get_if<double>(&param)) {
            rc = sq::sqlite3_bind_double(statement, at, *p);
        } else if (auto p = std::get_if<std::string>(&param)) {
            // SQLITE_STATIC binds without a copy, which spares large texts. The pointer leads into
            // params, which outlives the run, and StatementUse clears the binding before
            // run_sqlite returns.
            rc = sq::sqlite3_bind_text64(statement, at, p->data(), p->size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
        } else if (auto p = std::get_if<bool>(&param)) {
            // SQLite has no boolean type; a flag is stored as 1 or 0 and reads back as an integer.
            rc = sq::sqlite3_bind_int64(statement, at, *p ? 1 : 0);
        } else if (auto p = std::get_if<DateTime>(&param)) {
            const std::string text = datetime_text(*p);
            // The text is a local that ends with this branch, before the first step, so SQLite
            // must take its own copy.
            rc = sq::sqlite3_bind_text64(statement, at, text.data(), text.size(), copied_text(),
                                         SQLITE_UTF8);
        } else {
            rc = sq::sqlite3_bind_null(statement, at);
        }
        if (rc != SQLITE_OK) throw_sqlite_error(connection.handle, rc, sql_text, params);
    }
}

SqlValue sqlite_cell(sq::sqlite3_stmt* statement, int i) {
    switch (sq::sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sq::sqlite3_column_int64(statement, i));
        case SQLITE_FLOAT:
            return sq::sqlite3_column_double(statement, i);
        case SQLITE_NULL:
            return std::monostate{};
        default: {
            // Text and blobs both end up here. SQLite gives a null pointer for an empty blob, and
            // the size is asked after the pointer, so bytes of value zero inside the data are
            // kept.
            const auto* bytes = static_cast<const char*>(sq::sqlite3_column_blob(statement, i));
            const int size = sq::sqlite3_column_bytes(statement, i);
            return std::string(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(size));
        }
    }
}

}  // namespace

std::int64_t run_sqlite(PooledConnection& connection, std::string_view sql_text,
                        const SqlParams& params, std::vector<SqlRow>* rows) {
    sq::sqlite3_stmt* statement = cached_statement(connection, sql_text, params);
    // Made before binding, so that a failed bind is also undone; SQLite refuses to bind to a
    // statement that has been stepped and not reset.
    StatementUse use{statement};
    bind_sqlite(connection, statement, sql_text, params);
    for (;;) {
        const int rc = sq::sqlite3_step(statement);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw_sqlite_error(connection.handle, rc, sql_text, params);
        if (!rows) continue;
        // Counted after the step: a kept statement is prepared again there when the
        // schema changed, and a table read whole may have gained columns.
        const int columns = sq::sqlite3_column_count(statement);
        SqlRow row;
        row.values.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) row.values.push_back(sqlite_cell(statement, i));
        rows->push_back(std::move(row));
    }
    return sq::sqlite3_changes64(connection.handle);
}

// Needs only the raw handle and goes past the statement cache. The empty value list makes the
// error text say "0 values".
void sqlite_exec(sq::sqlite3* handle, const char* sql_text) {
    const int rc = sq::sqlite3_exec(handle, sql_text, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_sqlite_error(handle, rc, sql_text, {});
}

}  // namespace zelmo::core
