#include "app/core/db/statement_errors.h"

namespace zelmo::core {

DbError::DbError(Kind kind, const std::string& message, std::string sqlstate)
    : std::runtime_error(message), kind_(kind), sqlstate_(std::move(sqlstate)) {}

namespace {

const char* kind_name(const SqlValue& value) {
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
    if (sqlstate == "23505") return DbError::Kind::unique_violation;
    if (sqlstate == "53100") return DbError::Kind::disk_full;
    if (sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
        sqlstate == "57P03" || (connection != nullptr && PQstatus(connection) != CONNECTION_OK))
        return DbError::Kind::unavailable;
    return DbError::Kind::other;
}

}  // namespace zelmo::core
