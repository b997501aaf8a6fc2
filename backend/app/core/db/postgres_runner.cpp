#include "app/core/db/postgres_runner.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/core/db/request_cancel.h"
#include "app/core/db/session_queries.h"
#include "app/core/db/soci_runner.h"
#include "app/core/db/statement_errors.h"

namespace zelmo::core {

namespace {

[[noreturn]] void throw_postgres_error(PGconn* connection, const PGresult* result,
                                       std::string_view sql_text, const SqlParams& params) {
    // Of a server message only the first line is kept: its DETAIL line repeats key values.
    std::string message = result != nullptr ? PQresultErrorMessage(result) : "";
    if (message.empty()) message = PQerrorMessage(connection);
    if (auto end = message.find('\n'); end != std::string::npos) message.resize(end);
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = state != nullptr ? state : "";
    const DbError::Kind kind = postgres_error_kind(sqlstate, connection);
    throw DbError(kind, message + statement_context(sql_text, params), std::move(sqlstate));
}

}  // namespace

// Drops the prepared statements whose plans went stale, outside any transaction.
void drop_stale_statements(PooledConnection& connection) {
    for (const std::string& name : connection.stale_names)
        PgResult(PQexec(connection.pg, deallocate_sql(name).c_str()), &PQclear);
    connection.stale_names.clear();
}

bool preparable(std::string_view sql_text) {
    std::size_t at = 0;
    while (at < sql_text.size() && (sql_text[at] == ' ' || sql_text[at] == '\n' ||
                                    sql_text[at] == '\t' || sql_text[at] == '('))
        ++at;
    std::string word;
    while (at < sql_text.size() && word.size() < 8 &&
           std::isalpha(static_cast<unsigned char>(sql_text[at])))
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql_text[at++]))));
    return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" ||
           word == "WITH";
}

namespace {

// Writes each :name as $1, $2, ... in order of appearance (the spans of named_values.h).
std::string numbered_placeholders(std::string_view sql_text, int& count) {
    std::string out;
    out.reserve(sql_text.size() + 16);
    count = 0;
    std::size_t copied = 0;
    for (const PlaceholderSpan& span : placeholder_spans(sql_text)) {
        out.append(sql_text.substr(copied, span.at - copied));
        out += '$' + std::to_string(++count);
        copied = span.at + span.size;
    }
    out.append(sql_text.substr(copied));
    return out;
}

// A name no other connection of any process uses: the process's random mark and a count
// over all its connections. Should a pooler hand this connection's statements to another
// server connection, a name is then missing there (and the statement fails), never one that
// means another statement.
std::string unique_statement_name() {
    static const std::string mark = [] {
        std::random_device random;
        char text[24];
        std::snprintf(text, sizeof text, "zs%08x%04x_", random(), random() & 0xffffu);
        return std::string(text);
    }();
    static std::atomic<std::uint64_t> made{0};
    return mark + std::to_string(made.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Prepared statements per connection are bounded like SQLite's: texts with generated
// IN lists must not grow them without end.
const NamedStatement& named_statement(PooledConnection& connection, std::string_view sql_text,
                                      const SqlParams& params) {
    auto found = connection.named.find(std::string(sql_text));
    if (found != connection.named.end()) return found->second;
    if (connection.named.size() >= STATEMENT_CACHE_LIMIT) {
        PgResult dropped(PQexec(connection.pg, DEALLOCATE_ALL), &PQclear);
        if (PQresultStatus(dropped.get()) == PGRES_COMMAND_OK) connection.named.clear();
    }
    NamedStatement statement;
    const std::string numbered = numbered_placeholders(sql_text, statement.placeholders);
    statement.name = unique_statement_name();
    PgResult prepared(PQprepare(connection.pg, statement.name.c_str(), numbered.c_str(),
                                statement.placeholders, nullptr),
                      &PQclear);
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
        throw_postgres_error(connection.pg, prepared.get(), sql_text, params);
    return connection.named.emplace(std::string(sql_text), std::move(statement)).first->second;
}

// Every value goes as text in the server's own input form, as the one-time path sends it.
std::string postgres_text(const SqlValue& value) {
    if (auto p = std::get_if<std::string>(&value)) return *p;
    char digits[32];
    if (auto p = std::get_if<std::int64_t>(&value)) {
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *p);
        (void)ec;
        return std::string(digits, end);
    }
    if (auto p = std::get_if<double>(&value)) {
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *p);
        (void)ec;
        return std::string(digits, end);
    }
    if (auto p = std::get_if<bool>(&value)) return *p ? "1" : "0";
    if (auto p = std::get_if<DateTime>(&value)) return datetime_text(*p);
    return {};
}

// Type numbers of the server's catalogue (pg_type), as the one-time path reads them.
SqlValue postgres_cell(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return std::monostate{};
    const char* text = PQgetvalue(result, row, column);
    const std::size_t size = static_cast<std::size_t>(PQgetlength(result, row, column));
    switch (PQftype(result, column)) {
        case 16:  // bool
            return static_cast<std::int64_t>(text[0] == 't' ? 1 : 0);
        case 20:    // int8
        case 21:    // int2
        case 23:    // int4
        case 26: {  // oid
            std::int64_t n = 0;
            std::from_chars(text, text + size, n);
            return n;
        }
        case 700:     // float4
        case 701:     // float8
        case 1700: {  // numeric
            double n = 0;
            std::from_chars(text, text + size, n);
            return n;
        }
        case 1082:    // date
        case 1114:    // timestamp
        case 1184: {  // timestamptz
            if (auto time = parse_datetime_text(std::string_view(text, size))) return *time;
            return std::monostate{};
        }
        default:
            return std::string(text, size);
    }
}

// The last result of the pipeline's next query (each query's results end with a null one).
PgResult next_query_result(PGconn* pg) {
    PgResult last(nullptr, &PQclear);
    while (PGresult* result = PQgetResult(pg)) {
        last.reset(result);
        if (PQstatus(pg) == CONNECTION_BAD) break;
    }
    return last;
}

// BEGIN and the prepared statement in one round trip (a pipeline of both); `begun` tells
// whether the server took the BEGIN. The statement's result is answered.
PgResult begin_and_execute(PGconn* pg, const NamedStatement& statement,
                           const std::vector<const char*>& values, bool& begun) {
    begun = false;
    PgResult executed(nullptr, &PQclear);
    if (PQenterPipelineMode(pg) != 1) return executed;
    const bool sent =
        PQsendQueryParams(pg, BEGIN_TRANSACTION, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
        PQsendQueryPrepared(pg, statement.name.c_str(), static_cast<int>(values.size()),
                            values.data(), nullptr, nullptr, 0) == 1 &&
        PQpipelineSync(pg) == 1;
    if (sent) {
        const PgResult began = next_query_result(pg);
        begun = began != nullptr && PQresultStatus(began.get()) == PGRES_COMMAND_OK;
        executed = next_query_result(pg);
        // The synchronisation point's own result.
        if (PQstatus(pg) == CONNECTION_OK) PgResult(PQgetResult(pg), &PQclear);
    }
    // Fails only on a broken connection, which is then not reused.
    PQexitPipelineMode(pg);
    return executed;
}

// The values as the server's text input; null stays a null pointer. The pointers stay
// valid while this lives (the texts are reserved up front and never move).
struct PostgresValues {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;

    explicit PostgresValues(const SqlParams& params) {
        texts.reserve(params.size());
        pointers.reserve(params.size());
        for (const auto& param : params) {
            if (std::holds_alternative<std::monostate>(param)) {
                texts.emplace_back();
                pointers.push_back(nullptr);
            } else {
                pointers.push_back(texts.emplace_back(postgres_text(param)).c_str());
            }
        }
    }
};

// A failed result: a stale plan or a lost prepared statement is forgotten, so the next use
// prepares the text afresh; then the failure is thrown.
[[noreturn]] void throw_failed_result(PooledConnection& connection, const PGresult* result,
                                      std::string_view sql_text, const SqlParams& params) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // The plan's result columns changed under it (a column added to a table it reads whole).
    if (state != nullptr && std::string_view(state) == "0A000") {
        if (auto found = connection.named.find(std::string(sql_text));
            found != connection.named.end()) {
            connection.stale_names.push_back(found->second.name);
            connection.named.erase(found);
        }
    }
    // The server connection behind this one no longer holds a statement prepared on it:
    // none of the names is trusted any more.
    if (state != nullptr && std::string_view(state) == "26000") connection.named.clear();
    throw_postgres_error(connection.pg, result, sql_text, params);
}

// The result's rows (when `rows` is given) and the number of rows it changed.
std::int64_t take_result(PooledConnection& connection, const PGresult* result,
                         std::string_view sql_text, const SqlParams& params,
                         std::vector<SqlRow>* rows) {
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw_failed_result(connection, result, sql_text, params);
    if (rows && status == PGRES_TUPLES_OK) {
        const int count = PQntuples(result);
        const int columns = PQnfields(result);
        rows->reserve(rows->size() + static_cast<std::size_t>(count));
        for (int r = 0; r < count; ++r) {
            SqlRow row;
            row.values.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) row.values.push_back(postgres_cell(result, r, c));
            rows->push_back(std::move(row));
        }
    }
    const char* changed = PQcmdTuples(const_cast<PGresult*>(result));
    std::int64_t n = 0;
    if (changed != nullptr) std::from_chars(changed, changed + std::strlen(changed), n);
    return n;
}

// The prepared statement of the text, its placeholders checked against the values.
const NamedStatement& checked_statement(PooledConnection& connection, std::string_view sql_text,
                                        const SqlParams& params) {
    const NamedStatement& statement = named_statement(connection, sql_text, params);
    if (statement.placeholders != static_cast<int>(params.size()))
        throw std::logic_error("placeholder count differs from the values: " +
                               std::string(sql_text));
    return statement;
}

}  // namespace

std::int64_t run_postgres(PooledConnection& connection, std::string_view sql_text,
                          const SqlParams& params, std::vector<SqlRow>* rows, bool& begin_pending) {
    const NamedStatement& statement = checked_statement(connection, sql_text, params);
    const PostgresValues values(params);
    PgResult result(nullptr, &PQclear);
    if (begin_pending) {
        bool begun = false;
        result = begin_and_execute(connection.pg, statement, values.pointers, begun);
        begin_pending = !begun;
    } else {
        result.reset(PQexecPrepared(connection.pg, statement.name.c_str(),
                                    static_cast<int>(values.pointers.size()),
                                    values.pointers.data(), nullptr, nullptr, 0));
    }
    return take_result(connection, result.get(), sql_text, params, rows);
}

namespace {

// The statements of the texts, each prepared on the connection: preparing one may have
// given up the others' names (the cache was full), so those are prepared again.
std::vector<NamedStatement> prepared_statements(PooledConnection& connection,
                                                const std::vector<std::string_view>& texts,
                                                const std::vector<SqlParams>& params) {
    std::vector<NamedStatement> statements;
    for (std::size_t i = 0; i < texts.size(); ++i)
        statements.push_back(checked_statement(connection, texts[i], params[i]));
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!connection.named.contains(std::string(texts[i])))
            statements[i] = checked_statement(connection, texts[i], params[i]);
    return statements;
}

// Sends [BEGIN,] every statement and the synchronisation point, then reads the results in
// order; none when the connection failed. `begun` tells whether the server took the BEGIN.
std::vector<PgResult> send_pipeline(PGconn* pg, const std::vector<NamedStatement>& statements,
                                    const std::vector<PostgresValues>& values, bool with_begin,
                                    bool& begun) {
    begun = false;
    std::vector<PgResult> results;
    if (PQenterPipelineMode(pg) != 1) return results;
    bool sent = !with_begin || PQsendQueryParams(pg, BEGIN_TRANSACTION, 0, nullptr, nullptr,
                                                 nullptr, nullptr, 0) == 1;
    for (std::size_t i = 0; sent && i < statements.size(); ++i)
        sent = PQsendQueryPrepared(pg, statements[i].name.c_str(),
                                   static_cast<int>(values[i].pointers.size()),
                                   values[i].pointers.data(), nullptr, nullptr, 0) == 1;
    if (sent && PQpipelineSync(pg) == 1) {
        if (with_begin) {
            const PgResult began = next_query_result(pg);
            begun = began != nullptr && PQresultStatus(began.get()) == PGRES_COMMAND_OK;
        }
        for (std::size_t i = 0; i < statements.size(); ++i)
            results.push_back(next_query_result(pg));
        // The synchronisation point's own result.
        if (PQstatus(pg) == CONNECTION_OK) PgResult(PQgetResult(pg), &PQclear);
    }
    // Fails only on a broken connection, which is then not reused.
    PQexitPipelineMode(pg);
    return results;
}

}  // namespace

void run_postgres_pipeline(PooledConnection& connection, const std::vector<std::string_view>& texts,
                           const std::vector<SqlParams>& params,
                           std::vector<std::vector<SqlRow>>& rows, bool& begin_pending) {
    const std::vector<NamedStatement> statements = prepared_statements(connection, texts, params);
    std::vector<PostgresValues> values;
    values.reserve(params.size());
    for (const SqlParams& each : params) values.emplace_back(each);
    bool begun = false;
    std::vector<PgResult> results =
        send_pipeline(connection.pg, statements, values, begin_pending, begun);
    if (begin_pending) begin_pending = !begun;
    rows.assign(texts.size(), {});
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A read without a result: the connection failed before it came.
        const PGresult* result = i < results.size() ? results[i].get() : nullptr;
        take_result(connection, result, texts[i], params[i], &rows[i]);
    }
}

// The server ended the connection while it was idle in the pool: nothing of the
// transaction ran on it, so a new connection takes its place. A request's stop moves to the
// new one before the lost one is freed (a cancel sent meanwhile reaches one of them, never
// freed memory), and a request stopped meanwhile runs nothing on it.
void DbSession::replace_lost_connection(Connection& open) {
    std::unique_ptr<PooledConnection> replacement = open_replacement_connection(
        engine_->options_.connection, engine_->schema_, engine_->options_.connection_wait);
    RequestCancel* cancel = current_request_cancel();
    // Every statement that may replace runs under its stop, which watches the lost one.
    if (cancel != nullptr) cancel->watch_postgres(replacement->pg);
    const std::unique_ptr<PooledConnection> lost =
        std::exchange(open.pooled, std::move(replacement));
    open.begin_pending = !without_transaction_;
    if (cancel != nullptr) cancel->check();
}

void DbSession::begin_now(Connection& open) {
    try {
        open.pooled->sql->begin();
    } catch (const std::exception&) {
        if (PQstatus(open.pooled->pg) == CONNECTION_OK) throw;
        replace_lost_connection(open);
        try {
            open.pooled->sql->begin();
        } catch (const soci::soci_error& error) {
            throw_soci_error(error, BEGIN_TRANSACTION, {}, open.pooled->pg);
        }
    }
    open.begin_pending = false;
}

std::int64_t DbSession::run_on_postgres(std::string_view sql_text, const SqlParams& params,
                                        std::vector<SqlRow>* rows) {
    Connection& open = *connection_;
    const bool first = open.statements_run++ == 0;
    if (!preparable(sql_text)) {
        if (open.begin_pending) begin_now(open);
        return run_soci(*open.pooled->sql, sql_text, params, rows);
    }
    try {
        return run_postgres(*open.pooled, sql_text, params, rows, open.begin_pending);
    } catch (const DbError& error) {
        if ((open.begin_pending || (first && without_transaction_)) &&
            PQstatus(open.pooled->pg) != CONNECTION_OK) {
            replace_lost_connection(open);
            return run_postgres(*open.pooled, sql_text, params, rows, open.begin_pending);
        }
        if (!first || (error.sqlstate() != "0A000" && error.sqlstate() != "26000")) throw;
    }
    // A stale plan on the transaction's first statement: nothing else ran in it, so it
    // starts again and the statement is prepared afresh.
    if (!open.begin_pending && !without_transaction_) open.pooled->sql->rollback();
    drop_stale_statements(*open.pooled);
    open.begin_pending = !without_transaction_;
    return run_postgres(*open.pooled, sql_text, params, rows, open.begin_pending);
}

void DbSession::run_batch_on_postgres(const std::vector<std::string_view>& texts,
                                      const std::vector<SqlParams>& params,
                                      std::vector<std::vector<SqlRow>>& rows) {
    Connection& open = *connection_;
    const bool first = open.statements_run == 0;
    open.statements_run += static_cast<std::int64_t>(texts.size());
    try {
        return run_postgres_pipeline(*open.pooled, texts, params, rows, open.begin_pending);
    } catch (const DbError& error) {
        if ((open.begin_pending || (first && without_transaction_)) &&
            PQstatus(open.pooled->pg) != CONNECTION_OK) {
            replace_lost_connection(open);
            return run_postgres_pipeline(*open.pooled, texts, params, rows, open.begin_pending);
        }
        if (!first || (error.sqlstate() != "0A000" && error.sqlstate() != "26000")) throw;
    }
    // A stale plan in the transaction's first reads: nothing else ran in it, so it starts
    // again and the statements are prepared afresh.
    if (!open.begin_pending && !without_transaction_) open.pooled->sql->rollback();
    drop_stale_statements(*open.pooled);
    open.begin_pending = !without_transaction_;
    run_postgres_pipeline(*open.pooled, texts, params, rows, open.begin_pending);
}

}  // namespace zelmo::core
