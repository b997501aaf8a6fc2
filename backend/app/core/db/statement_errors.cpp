/*
 * Turns database failures and server notices into something callers and logs can use.
 * statement_context describes a failed statement without its bound values, postgres_error_kind and
 * names_no_free_slot classify failures, and log_server_notices redirects what the server reports.
 */
#include "app/core/db/statement_errors.h"

#include "app/core/platform/logging.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

DbError::DbError(Kind kind, const std::string& message, std::string sqlstate)
    : std::runtime_error(message), kind_(kind), sqlstate_(std::move(sqlstate)) {}

namespace {

const char* kind_name(const SqlValue& value) {
    // The numbers follow the order of SqlValue's alternatives; reordering them there would
    // mislabel values here without a compile error.
    switch (value.index()) {
        case 0:
            return "null";
        case 1:
            return "integer";
        case 2:
            return "number";
        case 3:
            return "text";
        case 4:
            return "flag";
        default:
            return "time";
    }
}

}  // namespace

// The SQL text is included whole, so personal data must be bound as a value and not written into
// the statement.
std::string statement_context(std::string_view sql_text, const SqlParams& params) {
    std::string out = "; statement: ";
    out += sql_text;
    out += "; " + std::to_string(params.size()) + " values";
    if (!params.empty()) {
        out += ": ";
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i > 0) out += ", ";
            out += kind_name(params[i]);
        }
    }
    return out;
}

DbError::Kind postgres_error_kind(std::string_view sqlstate, PGconn* connection) {
    // The two exact codes are tested first and win even when the connection is lost as well. 57P01
    // is unavailable, while 57014, a cancelled query, is other. Without a connection the code
    // alone decides.
    if (sqlstate == "23505") return DbError::Kind::unique_violation;
    if (sqlstate == "53100") return DbError::Kind::disk_full;
    // 53300: a pooler with no more client slots says so on a statement, not only at connect.
    if (sqlstate.starts_with("08") || sqlstate.starts_with("57P0") || sqlstate == "53300" ||
        (connection != nullptr && PQstatus(connection) != CONNECTION_OK))
        return DbError::Kind::unavailable;
    return DbError::Kind::other;
}

bool names_no_free_slot(std::string_view text) {
    // Matches exact, case-sensitive English wording, so a translated message gives false.
    for (const char* words : {"too many clients", "too many connections",
                              "remaining connection slots", "no more connections allowed"}) {
        if (text.find(words) != std::string_view::npos) return true;
    }
    return false;
}

namespace {

void log_notice(void*, const char* message) {
    static const auto log = logger("postgres");
    // The notice is passed as an argument, so braces in it are not read as a format; stripping
    // removes its trailing newline.
    log->info("{}", strip_whitespace(message != nullptr ? message : ""));
}

}  // namespace

void log_server_notices(PGconn* connection) {
    // libpq keeps the processor per connection, so each new connection needs this call.
    if (connection != nullptr) PQsetNoticeProcessor(connection, &log_notice, nullptr);
}

}  // namespace zelmo::core
