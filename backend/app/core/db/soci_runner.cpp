/*
 * Runs one statement on a SOCI session from binding to the last fetched row, and turns SOCI's
 * failures into DbError. run_soci has bind_params copy the parameters into a Bound, executes, and
 * has cell turn each column into an SqlValue. A soci_error on the way goes to throw_soci_error,
 * which picks the error kind by the backend it came from.
 */
#include "app/core/db/soci_runner.h"

#include <ctime>
#include <deque>
#include <string>

#include <soci/postgresql/soci-postgresql.h>

#include "app/core/db/statement_errors.h"

namespace zelmo::core {

// `connection` may be null, as by default: an SQLite error is judged by its result code alone. The
// SQLSTATE stays empty unless PostgreSQL supplied one.
[[noreturn]] void throw_soci_error(const soci::soci_error& error, std::string_view sql_text,
                                   const SqlParams& params, PGconn* connection) {
    // SOCI's own context lists the bound values; the message alone does not. Of a
    // server message only the first line is kept: its DETAIL line repeats key values.
    std::string message = error.get_error_message();
    if (auto end = message.find('\n'); end != std::string::npos) message.resize(end);
    std::string sqlstate;
    DbError::Kind kind = DbError::Kind::other;
    if (auto pg = dynamic_cast<const soci::postgresql_soci_error*>(&error)) {
        sqlstate = pg->sqlstate();
        kind = postgres_error_kind(sqlstate, connection);
    } else if (auto lite = dynamic_cast<const soci::sqlite3_soci_error*>(&error)) {
        // An extended SQLite code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is
        // 517, and 517 & 0xff is 5, SQLITE_BUSY.
        const int code = lite->result() & 0xff;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) kind = DbError::Kind::busy;
        if (code == SQLITE_FULL) kind = DbError::Kind::disk_full;
    } else if (connection != nullptr) {
        // A plain soci_error carries no SQLSTATE, so only the connection is left to judge the kind
        // by.
        kind = postgres_error_kind("", connection);
    }
    throw DbError(kind, message + statement_context(sql_text, params), sqlstate);
}

namespace {

// SOCI binds by reference: the values live here until the statement has run.
struct Bound {
    // Deques, because emplace_back leaves the existing elements where they are; a growing vector
    // would move them and leave SOCI with dangling references.
    std::deque<long long> integers;
    std::deque<double> numbers;
    std::deque<std::string> texts;
    std::deque<int> flags;
    std::deque<soci::indicator> indicators;
};

// Binds by position, so `params` must stand in the order of the statement's placeholders.
void bind_params(soci::statement& st, Bound& bound, const SqlParams& params) {
    for (const auto& param : params) {
        if (auto p = std::get_if<std::int64_t>(&param)) {
            st.exchange(soci::use(bound.integers.emplace_back(*p)));
        } else if (auto p = std::get_if<double>(&param)) {
            st.exchange(soci::use(bound.numbers.emplace_back(*p)));
        } else if (auto p = std::get_if<std::string>(&param)) {
            st.exchange(soci::use(bound.texts.emplace_back(*p)));
        } else if (auto p = std::get_if<bool>(&param)) {
            st.exchange(soci::use(bound.flags.emplace_back(*p ? 1 : 0)));
        } else if (auto p = std::get_if<DateTime>(&param)) {
            st.exchange(soci::use(bound.texts.emplace_back(datetime_text(*p))));
        } else {
            // Only the empty alternative is left here: the blank text is a mere carrier, and the
            // i_null indicator makes it NULL.
            st.exchange(
                soci::use(bound.texts.emplace_back(), bound.indicators.emplace_back(soci::i_null)));
        }
    }
}

SqlValue cell(const soci::row& row, std::size_t i) {
    // The NULL test comes first because row.get throws on a NULL column.
    if (row.get_indicator(i) == soci::i_null) return std::monostate{};
    switch (row.get_properties(i).get_data_type()) {
        case soci::dt_string:
            return row.get<std::string>(i);
        case soci::dt_integer:
            return static_cast<std::int64_t>(row.get<int>(i));
        case soci::dt_long_long:
            return static_cast<std::int64_t>(row.get<long long>(i));
        case soci::dt_unsigned_long_long:
            return static_cast<std::int64_t>(row.get<unsigned long long>(i));
        case soci::dt_double:
            return row.get<double>(i);
        case soci::dt_date:
            return datetime_from_tm(row.get<std::tm>(i));
        // Other column types give no value, just as NULL does.
        default:
            return std::monostate{};
    }
}

}  // namespace

// Appends to `rows` without clearing it, so rows fetched before a failure stay there. With a null
// `rows` no result is read and only the affected count is returned.
std::int64_t run_soci(soci::session& sql, std::string_view sql_text, const SqlParams& params,
                      std::vector<SqlRow>* rows) {
    try {
        // `row` and `bound` are declared before the statement so that they outlive it; it holds
        // references to both.
        soci::row row;
        Bound bound;
        soci::statement st(sql);
        if (rows) st.exchange(soci::into(row));
        bind_params(st, bound, params);
        st.alloc();
        st.prepare(std::string(sql_text), soci::details::st_one_time_query);
        st.define_and_bind();
        // execute(true) also fetches the first row, so the loop stores a row before it fetches the
        // next.
        bool got = st.execute(true);
        if (!rows) return st.get_affected_rows();
        while (got) {
            SqlRow out;
            out.values.reserve(row.size());
            for (std::size_t i = 0; i < row.size(); ++i) out.values.push_back(cell(row, i));
            rows->push_back(std::move(out));
            // Each fetch overwrites the same `row`, which is why its cells are copied out first.
            got = st.fetch();
        }
        return st.get_affected_rows();
    } catch (const soci::soci_error& error) {
        // Only PostgreSQL sessions come here.
        auto* backend = static_cast<soci::postgresql_session_backend*>(sql.get_backend());
        throw_soci_error(error, sql_text, params, backend->conn_);
    }
}

}  // namespace zelmo::core
