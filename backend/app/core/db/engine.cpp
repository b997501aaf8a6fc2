#include "app/core/db/engine.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "app/core/db/query_observer.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::core {

// ---- values ---------------------------------------------------------------

std::string datetime_text(DateTime value) {
    auto days = std::chrono::floor<std::chrono::days>(value);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss<std::chrono::seconds> hms{value - days};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

namespace {

DateTime from_tm(const std::tm& t) {
    namespace c = std::chrono;
    auto date = c::year{t.tm_year + 1900} / c::month{static_cast<unsigned>(t.tm_mon + 1)} /
                c::day{static_cast<unsigned>(t.tm_mday)};
    return c::sys_days{date} + c::hours{t.tm_hour} + c::minutes{t.tm_min} + c::seconds{t.tm_sec};
}

std::optional<DateTime> parse_datetime_text(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::string copy(text.substr(0, 19));
    int n = std::sscanf(copy.c_str(), "%d-%d-%d%*[ T]%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    if (n < 3) return std::nullopt;
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = n >= 4 ? h : 0;
    t.tm_min = n >= 5 ? mi : 0;
    t.tm_sec = n >= 6 ? s : 0;
    return from_tm(t);
}

}  // namespace

std::optional<std::string> SqlRow::text(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *p);
        (void)ec;
        return std::string(digits, end);
    }
    if (auto p = std::get_if<double>(&v)) return number_text(*p);
    if (auto p = std::get_if<bool>(&v)) return *p ? "true" : "false";
    if (auto p = std::get_if<DateTime>(&v)) return datetime_text(*p);
    return std::nullopt;
}

std::optional<std::int64_t> SqlRow::integer(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(*p);
    if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
    if (auto p = std::get_if<std::string>(&v)) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
        if (ec == std::errc() && end == p->data() + p->size()) return n;
    }
    return std::nullopt;
}

std::optional<double> SqlRow::number(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        // Never through the locale: "1.5" is one and a half wherever the program runs.
        double n = 0;
        auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
        if (ec == std::errc() && end == p->data() + p->size()) return n;
    }
    return std::nullopt;
}

std::optional<bool> SqlRow::flag(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<bool>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return *p != 0;
    if (auto p = std::get_if<std::string>(&v)) return *p == "1" || *p == "t" || *p == "true";
    return std::nullopt;
}

std::optional<DateTime> SqlRow::datetime(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<DateTime>(&v)) return *p;
    if (auto p = std::get_if<std::string>(&v)) return parse_datetime_text(*p);
    return std::nullopt;
}

// ---- pool -----------------------------------------------------------------

namespace {

namespace sq = sqlite_api;

// Prepared statements per pooled SQLite connection, keyed by their text; a statement
// is reset after each use and finalized with its connection. The cache is bounded so
// that statements with generated texts (IN lists) cannot grow it without end.
constexpr std::size_t STATEMENT_CACHE_LIMIT = 256;
// SQLite's own default page cache (2,000 KiB), which every connection runs with.
constexpr const char* DEFAULT_PAGE_CACHE = "PRAGMA cache_size = -2000";

}  // namespace

// A statement prepared on a PostgreSQL connection under a name of its own.
struct NamedStatement {
    std::string name;
    int placeholders = 0;
};

struct PooledConnection {
    std::unique_ptr<soci::session> sql;
    // When it last went back to the pool.
    std::chrono::steady_clock::time_point idle_since{};
    sq::sqlite3* handle = nullptr;  // SQLite only: SOCI's own connection handle
    std::unordered_map<std::string, sq::sqlite3_stmt*> statements;
    // PostgreSQL only: SOCI's connection, the statements prepared on it by their text,
    // and names whose plans went stale, to be dropped once the transaction allows it.
    PGconn* pg = nullptr;
    std::unordered_map<std::string, NamedStatement> named;
    std::vector<std::string> stale_names;

    PooledConnection() = default;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection() { drop_statements(); }  // before SOCI closes the handle

    void drop_statements() {
        for (auto& [text, statement] : statements) sq::sqlite3_finalize(statement);
        statements.clear();
    }
};

struct DbSession::Connection {
    std::unique_ptr<PooledConnection> pooled;
    // SQLite: the connection's change count when the transaction began.
    std::int64_t changes_at_begin = 0;
    // SQLite: the process's count of writing commits, taken before BEGIN.
    std::uint64_t commits_at_begin = 0;
    // Statements run in the transaction so far (a stale plan is retried only on the first).
    std::int64_t statements_run = 0;
    // PostgreSQL: the server has not been sent this transaction's BEGIN yet; it goes in one
    // round trip with the first statement, and a session that runs none sends nothing.
    bool begin_pending = false;
    bool read_for_update = false;
    bool cache_widened = false;
};

struct Engine::Pool {
    std::mutex mutex;
    std::condition_variable_any available;
    // Most recently returned last: sessions take from the back, the closer of idle
    // connections from the front.
    std::deque<std::unique_ptr<PooledConnection>> idle;
    std::size_t open = 0;
    // After the server refused a connection for want of slots, no new one is tried before
    // this; sessions meanwhile take what the pool already holds as it comes free.
    std::chrono::steady_clock::time_point connect_after{};
    // Closes idle connections beyond the kept ones; started with the first such surplus.
    // Declared last: it is stopped and joined before the rest goes.
    std::condition_variable_any closer_wake;
    std::jthread idle_closer;
};

namespace {

// Transactions that changed rows, committed by any SQLite engine of the process; counted
// after COMMIT, so a transaction that began after the count moved sees the commit.
std::atomic<std::uint64_t> sqlite_writing_commits{0};

std::atomic<std::uint64_t> engines_made{0};

std::string sqlite_connect_string(const EngineOptions& options) {
    std::string path;
    for (char c : options.connect_string) {
        if (c == '"') path.push_back('\\');
        path.push_back(c);
    }
    return "db=\"" + path + "\" timeout=" + std::to_string(options.sqlite_busy_timeout_seconds);
}

// Every SQLite allocation would otherwise take one process-wide lock for the
// memory statistics nobody reads; this must come before the first connection.
// Each pooled connection serves one session, and a session one thread at a time, so
// SQLite's lock per connection, taken on every call (each cell of each row), guards
// nothing here: multi-thread mode leaves it out.
void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        sq::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sq::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    });
}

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

// The statement and the number and kinds of its values; never the values themselves
// (a logo is megabytes, and values may be personal data).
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

[[noreturn]] void throw_sqlite_error(sq::sqlite3* handle, int code, std::string_view sql_text,
                                     const SqlParams& params) {
    const int extended = sq::sqlite3_extended_errcode(handle);
    DbError::Kind kind = DbError::Kind::other;
    const int system_error = sq::sqlite3_system_errno(handle);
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

// 53100 disk_full; class 08 (connection exception), 57P01 to 57P03 (the server shuts down,
// crashed or is starting) and a connection libpq gave up are the database being away.
DbError::Kind postgres_error_kind(std::string_view sqlstate, PGconn* connection) {
    if (sqlstate == "23505") return DbError::Kind::unique_violation;
    if (sqlstate == "53100") return DbError::Kind::disk_full;
    if (sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
        sqlstate == "57P03" || (connection != nullptr && PQstatus(connection) != CONNECTION_OK))
        return DbError::Kind::unavailable;
    return DbError::Kind::other;
}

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

[[noreturn]] void throw_soci_error(const soci::soci_error& error, std::string_view sql_text,
                                   const SqlParams& params, PGconn* connection = nullptr) {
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
        const int code = lite->result() & 0xff;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) kind = DbError::Kind::busy;
        if (code == SQLITE_FULL) kind = DbError::Kind::disk_full;
    } else if (connection != nullptr) {
        kind = postgres_error_kind("", connection);
    }
    throw DbError(kind, message + statement_context(sql_text, params), sqlstate);
}

void sqlite_exec(sq::sqlite3* handle, const char* sql_text) {
    const int rc = sq::sqlite3_exec(handle, sql_text, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_sqlite_error(handle, rc, sql_text, {});
}

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Drops the prepared statements whose plans went stale, outside any transaction.
void drop_stale_statements(PooledConnection& connection) {
    for (const std::string& name : connection.stale_names)
        PgResult(PQexec(connection.pg, ("DEALLOCATE " + name).c_str()), &PQclear);
    connection.stale_names.clear();
}

// libpq's text of a failed connection, on one line. The server's refusal for want of slots
// keeps its SQLSTATE (53300), so the pool can wait for a slot instead of failing.
[[noreturn]] void throw_connect_error(const std::string& text) {
    std::string message = "Datenbankverbindung fehlgeschlagen:";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line = trim_ascii(std::string_view(text).substr(at, end - at));
        if (!line.empty()) message += " " + std::string(line);
        at = end + 1;
    }
    const bool no_slot = text.find("too many clients") != std::string::npos ||
                         text.find("too many connections") != std::string::npos ||
                         text.find("remaining connection slots") != std::string::npos ||
                         text.find("no more connections allowed") != std::string::npos;
    throw DbError(DbError::Kind::unavailable, message, no_slot ? "53300" : "08006");
}

std::unique_ptr<PooledConnection> open_pooled_connection(const EngineOptions& options,
                                                         const std::string& schema) {
    auto pooled = std::make_unique<PooledConnection>();
    if (options.dialect == Dialect::sqlite) {
        pooled->sql =
            std::make_unique<soci::session>(soci::sqlite3, sqlite_connect_string(options));
        pooled->handle =
            static_cast<soci::sqlite3_session_backend*>(pooled->sql->get_backend())->conn_;
        // The schema's links and their deletion rules hold as on PostgreSQL, so a
        // stale id never names a newer record that took a deleted row's id.
        sqlite_exec(pooled->handle, "PRAGMA foreign_keys = ON");
        // Write-ahead log: a commit appends to one file and flushes it once (the
        // rollback journal flushed four times); FULL keeps every commit durable.
        sqlite_exec(pooled->handle, "PRAGMA journal_mode=WAL");
        sqlite_exec(pooled->handle, "PRAGMA synchronous=FULL");
    } else {
        try {
            pooled->sql = std::make_unique<soci::session>(soci::postgresql, options.connect_string);
            pooled->pg =
                static_cast<soci::postgresql_session_backend*>(pooled->sql->get_backend())->conn_;
            if (!schema.empty()) *pooled->sql << postgres_search_path_statement(schema);
            *pooled->sql << "SET TIME ZONE 'UTC'";  // stored times are UTC, as SQLite's defaults
        } catch (const soci::soci_error& error) {
            if (pooled->pg != nullptr && PQstatus(pooled->pg) == CONNECTION_OK) throw;
            throw_connect_error(error.get_error_message());
        }
    }
    return pooled;
}

}  // namespace

DbError::DbError(Kind kind, const std::string& message, std::string sqlstate)
    : std::runtime_error(message), kind_(kind), sqlstate_(std::move(sqlstate)) {}

Engine::Engine(Options options)
    : options_(std::move(options)),
      serial_(engines_made.fetch_add(1, std::memory_order_relaxed) + 1),
      pool_(std::make_unique<Pool>()) {
    if (options_.connection.dialect == Dialect::postgresql) schema_ = options_.db_schema;
    if (options_.connection.dialect == Dialect::sqlite) configure_sqlite_once();
}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create(Options options) {
    return std::shared_ptr<Engine>(new Engine(std::move(options)));
}

std::shared_ptr<Engine> Engine::create(const DatabaseSettings& settings) {
    Options options;
    options.connection = engine_options_for(settings.database_url);
    options.db_schema = settings.db_schema;
    options.max_connections = settings.pool_size;
    options.idle_close_after = std::chrono::seconds(settings.pool_idle_seconds);
    return create(std::move(options));
}

std::optional<std::string> Engine::sqlite_path() const {
    if (dialect() != Dialect::sqlite || options_.connection.sqlite_path == ":memory:")
        return std::nullopt;
    return options_.connection.sqlite_path;
}

std::string Engine::table(std::string_view name) const {
    if (schema_.empty()) return std::string(name);
    return quoted_identifier(schema_, "DB_SCHEMA") + "." + std::string(name);
}

std::size_t Engine::idle_connections() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->idle.size();
}

std::size_t Engine::open_connections() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->open;
}

namespace {

// Closes, a few times per idle period, the connections beyond the kept ones that have been
// idle for the whole period; the oldest returned go first.
template <class Pool>
void close_surplus_idle(std::stop_token stop, Pool& pool, std::size_t kept,
                        std::chrono::milliseconds after) {
    const auto period = std::max(after / 4, std::chrono::milliseconds(5));
    std::unique_lock lock(pool.mutex);
    while (!stop.stop_requested()) {
        pool.closer_wake.wait_for(lock, stop, period, [] { return false; });
        std::deque<std::unique_ptr<PooledConnection>> closing;
        const auto now = std::chrono::steady_clock::now();
        while (pool.idle.size() > kept && pool.idle.front()->idle_since + after <= now) {
            closing.push_back(std::move(pool.idle.front()));
            pool.idle.pop_front();
            --pool.open;
        }
        if (closing.empty()) continue;
        lock.unlock();
        pool.available.notify_all();
        closing.clear();  // outside the lock: closing a connection may take a moment
        lock.lock();
    }
}

}  // namespace

void Engine::close_idle_connections() {
    std::deque<std::unique_ptr<PooledConnection>> closing;
    {
        std::lock_guard lock(pool_->mutex);
        closing.swap(pool_->idle);
        pool_->open -= closing.size();
    }
    pool_->available.notify_all();
    closing.clear();  // outside the lock: closing a connection may take a moment
}

std::size_t Engine::release_idle_memory() {
    const auto cache_bytes = [](sq::sqlite3* handle) {
        int used = 0;
        int highest = 0;
        sq::sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
        return static_cast<std::size_t>(used);
    };
    std::size_t released = 0;
    // An idle connection is the pool's alone, so its pages may go under the pool's lock;
    // freeing them takes no I/O.
    std::lock_guard lock(pool_->mutex);
    for (const auto& pooled : pool_->idle) {
        if (!pooled->handle) continue;
        const std::size_t before = cache_bytes(pooled->handle);
        sq::sqlite3_db_release_memory(pooled->handle);
        released += before - std::min(before, cache_bytes(pooled->handle));
    }
    return released;
}

DbSession Engine::session(Intent intent) { return DbSession(shared_from_this(), intent); }

DbSession get_db(Engine& engine, Intent intent) { return engine.session(intent); }

std::string postgres_search_path_statement(std::string_view db_schema) {
    return "SET search_path TO " + quoted_identifier(db_schema, "DB_SCHEMA") + ", public";
}

// ---- session --------------------------------------------------------------

DbSession::DbSession(std::shared_ptr<Engine> engine, Intent intent)
    : engine_(std::move(engine)), intent_(intent), gate_hold_(database_gate().enter_shared()) {}
DbSession::DbSession(DbSession&&) noexcept = default;
DbSession& DbSession::operator=(DbSession&& other) noexcept {
    if (this != &other) {
        close();
        engine_ = std::move(other.engine_);
        intent_ = other.intent_;
        connection_ = std::move(other.connection_);
        without_transaction_ = other.without_transaction_;
        gate_hold_ = std::move(other.gate_hold_);
        transaction_holds_ = std::move(other.transaction_holds_);
    }
    return *this;
}
DbSession::~DbSession() { close(); }

Dialect DbSession::dialect() const { return engine_->dialect(); }
bool DbSession::in_transaction() const { return connection_ != nullptr; }

bool DbSession::has_written() const {
    if (!connection_) return false;
    if (sqlite_api::sqlite3* handle = connection_->pooled->handle)
        return sqlite_api::sqlite3_total_changes64(handle) != connection_->changes_at_begin;
    return true;  // not known on PostgreSQL: count an open transaction as written
}

std::optional<std::uint64_t> DbSession::sqlite_commits_at_begin() const {
    if (engine_->dialect() != Dialect::sqlite) return std::nullopt;
    if (!connection_) return sqlite_writing_commits.load(std::memory_order_acquire);
    if (has_written()) return std::nullopt;
    return connection_->commits_at_begin;
}

DbSession::Connection& DbSession::connection() {
    if (connection_) return *connection_;
    if (!gate_hold_.holds()) gate_hold_ = database_gate().enter_shared();
    const Engine::Options& options = engine_->options_;
    Engine::Pool& pool = *engine_->pool_;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + options.connection_wait;
    auto backoff = std::chrono::milliseconds(20);
    for (;;) {
        std::unique_ptr<PooledConnection> pooled;
        {
            std::unique_lock lock(pool.mutex);
            for (;;) {
                const auto now = clock::now();
                if (!pool.idle.empty()) break;
                const bool room = pool.open < options.max_connections;
                if (room && now >= pool.connect_after) break;
                if (now >= deadline)
                    throw DbError(DbError::Kind::unavailable,
                                  "Keine freie Datenbankverbindung (Zeitlimit erreicht).");
                pool.available.wait_until(lock,
                                          room ? std::min(deadline, pool.connect_after) : deadline);
            }
            if (!pool.idle.empty()) {
                pooled = std::move(pool.idle.back());
                pool.idle.pop_back();
            } else {
                ++pool.open;
            }
        }
        auto next = std::make_unique<Connection>();
        try {
            // SQLite's check is a field; on PostgreSQL only what libpq already knows is looked
            // at (a ping would cost a round trip per request): a connection the server ended
            // while it was idle fails its first statement and is replaced once.
            if (pooled && (pooled->handle ? !pooled->sql->is_connected()
                                          : PQstatus(pooled->pg) != CONNECTION_OK))
                pooled.reset();
            if (!pooled) pooled = open_pooled_connection(options.connection, engine_->schema_);
            if (pooled->handle) {
                // A writing request takes SQLite's write lock with its first statement, so a
                // second writer waits on the busy handler instead of failing when a read
                // transaction cannot be upgraded.
                next->commits_at_begin = sqlite_writing_commits.load(std::memory_order_acquire);
                sqlite_exec(pooled->handle, intent_ == Intent::write ? "BEGIN IMMEDIATE" : "BEGIN");
                next->changes_at_begin = sqlite_api::sqlite3_total_changes64(pooled->handle);
            } else {
                drop_stale_statements(*pooled);
                next->begin_pending = !without_transaction_;
            }
        } catch (const DbError& error) {
            pooled.reset();
            const bool no_slot = error.sqlstate() == "53300";
            {
                std::lock_guard lock(pool.mutex);
                --pool.open;
                // The server has no slot for another connection now: none is tried for a
                // moment, and sessions take the pool's own connections as they come free.
                if (no_slot) pool.connect_after = clock::now() + backoff;
            }
            pool.available.notify_one();
            if (!no_slot || clock::now() >= deadline) throw;
            backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
            continue;
        } catch (...) {
            pooled.reset();
            {
                std::lock_guard lock(pool.mutex);
                --pool.open;
            }
            pool.available.notify_one();
            throw;
        }
        next->pooled = std::move(pooled);
        connection_ = std::move(next);
        return *connection_;
    }
}

void DbSession::hold_until_end(std::shared_ptr<void> hold) {
    transaction_holds_.push_back(std::move(hold));
}

void DbSession::widen_page_cache(std::size_t mebibytes) {
    Connection& open = connection();
    if (!open.pooled->handle) return;
    // A negative size counts KiB.
    sqlite_exec(open.pooled->handle,
                ("PRAGMA cache_size = -" + std::to_string(mebibytes * 1024)).c_str());
    open.cache_widened = true;
}

void DbSession::read_without_transaction() {
    if (intent_ != Intent::read || (connection_ && connection_->statements_run > 0))
        throw std::logic_error("only a reading session without statements drops its transaction");
    without_transaction_ = true;
    if (connection_ && connection_->pooled->pg != nullptr) connection_->begin_pending = false;
}

void DbSession::note_read_for_update() { connection().read_for_update = true; }

bool DbSession::has_read_for_update() const {
    return connection_ != nullptr && connection_->read_for_update;
}

void DbSession::release(bool commit) {
    // Let go of the holds only once the transaction has ended, whatever happens below.
    const std::vector<std::shared_ptr<void>> holds = std::move(transaction_holds_);
    transaction_holds_.clear();
    if (!connection_) return;
    // A failed COMMIT is counted as well: the count may move without a change, never miss one.
    const bool sqlite_write = commit && connection_->pooled->handle != nullptr && has_written();
    std::unique_ptr<PooledConnection> pooled = std::move(connection_->pooled);
    const bool cache_widened = connection_->cache_widened;
    const bool begun = !connection_->begin_pending && !without_transaction_;
    connection_.reset();
    bool healthy = true;
    std::exception_ptr failure;
    try {
        if (pooled->handle)
            sqlite_exec(pooled->handle, commit ? "COMMIT" : "ROLLBACK");
        else if (begun && commit)  // a transaction that never began has nothing to end
            try {
                pooled->sql->commit();
            } catch (const soci::soci_error& error) {
                throw_soci_error(error, "COMMIT", {}, pooled->pg);
            }
        else if (begun)
            pooled->sql->rollback();
    } catch (...) {
        healthy = false;
        if (commit) failure = std::current_exception();
        try {
            if (pooled->handle)
                sq::sqlite3_exec(pooled->handle, "ROLLBACK", nullptr, nullptr, nullptr);
            else if (commit && begun)
                pooled->sql->rollback();
        } catch (...) {
        }
    }
    if (sqlite_write) sqlite_writing_commits.fetch_add(1, std::memory_order_release);
    // A pipeline cut short (a connection lost in it) leaves libpq in pipeline mode.
    if (pooled->pg != nullptr && PQpipelineStatus(pooled->pg) != PQ_PIPELINE_OFF) healthy = false;
    if (healthy && cache_widened) {
        try {
            sqlite_exec(pooled->handle, DEFAULT_PAGE_CACHE);
            sq::sqlite3_db_release_memory(pooled->handle);
        } catch (...) {
            healthy = false;  // a connection that keeps the wide cache is not reused
        }
    }
    Engine::Pool& pool = *engine_->pool_;
    {
        std::lock_guard lock(pool.mutex);
        if (healthy) {
            pooled->idle_since = std::chrono::steady_clock::now();
            pool.idle.push_back(std::move(pooled));
            if (pool.idle.size() > engine_->options_.idle_kept && !pool.idle_closer.joinable()) {
                pool.idle_closer =
                    std::jthread(close_surplus_idle<Engine::Pool>, std::ref(pool),
                                 engine_->options_.idle_kept, engine_->options_.idle_close_after);
            }
        } else {
            --pool.open;
        }
    }
    pool.available.notify_one();
    pooled.reset();  // a connection whose transaction state is unknown is not reused
    if (failure) std::rethrow_exception(failure);
}

void DbSession::commit() { release(true); }
void DbSession::rollback() { release(false); }
void DbSession::close() {
    if (!engine_) return;
    try {
        release(false);
    } catch (...) {
    }
    gate_hold_.release();
}

namespace {

// ---- SQLite: cached statements on the raw handle ----

sq::sqlite3_stmt* cached_statement(PooledConnection& connection, std::string_view sql_text,
                                   const SqlParams& params) {
    auto found = connection.statements.find(std::string(sql_text));
    if (found != connection.statements.end()) return found->second;
    if (connection.statements.size() >= STATEMENT_CACHE_LIMIT) connection.drop_statements();
    sq::sqlite3_stmt* statement = nullptr;
    const int rc = sq::sqlite3_prepare_v3(connection.handle, sql_text.data(),
                                          static_cast<int>(sql_text.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) throw_sqlite_error(connection.handle, rc, sql_text, params);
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
    return reinterpret_cast<sq::sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));
}

void bind_sqlite(PooledConnection& connection, sq::sqlite3_stmt* statement,
                 std::string_view sql_text, const SqlParams& params) {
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
            rc = sq::sqlite3_bind_text64(statement, at, p->data(), p->size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
        } else if (auto p = std::get_if<bool>(&param)) {
            rc = sq::sqlite3_bind_int64(statement, at, *p ? 1 : 0);
        } else if (auto p = std::get_if<DateTime>(&param)) {
            const std::string text = datetime_text(*p);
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
            const auto* bytes = static_cast<const char*>(sq::sqlite3_column_blob(statement, i));
            const int size = sq::sqlite3_column_bytes(statement, i);
            return std::string(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(size));
        }
    }
}

// Runs the statement; rows are collected when `rows` is given.
std::int64_t run_sqlite(PooledConnection& connection, std::string_view sql_text,
                        const SqlParams& params, std::vector<SqlRow>* rows) {
    sq::sqlite3_stmt* statement = cached_statement(connection, sql_text, params);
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

// ---- PostgreSQL: one-time statements through SOCI ----

// Runs a statement the server does not keep (schema work, SET, EXPLAIN) as a one-time
// query: SOCI then sends it with PQexecParams (or PQexec, which also takes several
// statements in one text).
struct Bound {
    std::deque<long long> integers;
    std::deque<double> numbers;
    std::deque<std::string> texts;
    std::deque<int> flags;
    std::deque<soci::indicator> indicators;
};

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
            st.exchange(
                soci::use(bound.texts.emplace_back(), bound.indicators.emplace_back(soci::i_null)));
        }
    }
}

SqlValue cell(const soci::row& row, std::size_t i) {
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
            return from_tm(row.get<std::tm>(i));
        default:
            return std::monostate{};
    }
}

std::int64_t run_soci(soci::session& sql, std::string_view sql_text, const SqlParams& params,
                      std::vector<SqlRow>* rows) {
    try {
        soci::row row;
        Bound bound;
        soci::statement st(sql);
        if (rows) st.exchange(soci::into(row));
        bind_params(st, bound, params);
        st.alloc();
        st.prepare(std::string(sql_text), soci::details::st_one_time_query);
        st.define_and_bind();
        bool got = st.execute(true);
        if (!rows) return st.get_affected_rows();
        while (got) {
            SqlRow out;
            out.values.reserve(row.size());
            for (std::size_t i = 0; i < row.size(); ++i) out.values.push_back(cell(row, i));
            rows->push_back(std::move(out));
            got = st.fetch();
        }
        return st.get_affected_rows();
    } catch (const soci::soci_error& error) {
        // Only PostgreSQL sessions come here.
        auto* backend = static_cast<soci::postgresql_session_backend*>(sql.get_backend());
        throw_soci_error(error, sql_text, params, backend->conn_);
    }
}

// ---- PostgreSQL: statements prepared once per connection ----

// Statements that the server can keep prepared; everything else (schema work, SET,
// EXPLAIN, several statements in one text) goes the one-time way above.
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

bool placeholder_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Writes each :name as $1, $2, ... in order; quoted text, quoted names and casts (::)
// stay as they are.
std::string numbered_placeholders(std::string_view sql_text, int& count) {
    std::string out;
    out.reserve(sql_text.size() + 16);
    count = 0;
    for (std::size_t i = 0; i < sql_text.size(); ++i) {
        const char c = sql_text[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = sql_text.find(c, i + 1);
            const std::size_t stop = end == std::string_view::npos ? sql_text.size() : end + 1;
            out.append(sql_text.substr(i, stop - i));
            i = stop - 1;
        } else if (c == ':' && i + 1 < sql_text.size() && sql_text[i + 1] == ':') {
            out += "::";
            ++i;
        } else if (c == ':' && i + 1 < sql_text.size() && placeholder_char(sql_text[i + 1])) {
            while (i + 1 < sql_text.size() && placeholder_char(sql_text[i + 1])) ++i;
            out += '$' + std::to_string(++count);
        } else {
            out += c;
        }
    }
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
        PgResult dropped(PQexec(connection.pg, "DEALLOCATE ALL"), &PQclear);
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
        PQsendQueryParams(pg, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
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

// With `begin_pending` set, the transaction's BEGIN goes with the statement and the flag
// is cleared once the server took it.
std::int64_t run_postgres(PooledConnection& connection, std::string_view sql_text,
                          const SqlParams& params, std::vector<SqlRow>* rows, bool& begin_pending) {
    const NamedStatement& statement = named_statement(connection, sql_text, params);
    if (statement.placeholders != static_cast<int>(params.size()))
        throw std::logic_error("placeholder count differs from the values: " +
                               std::string(sql_text));
    std::vector<std::string> texts;
    texts.reserve(params.size());
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& param : params) {
        if (std::holds_alternative<std::monostate>(param)) {
            texts.emplace_back();
            values.push_back(nullptr);
        } else {
            values.push_back(texts.emplace_back(postgres_text(param)).c_str());
        }
    }
    // The texts never move once their pointers are taken: the vector was reserved.
    PgResult result(nullptr, &PQclear);
    if (begin_pending) {
        bool begun = false;
        result = begin_and_execute(connection.pg, statement, values, begun);
        begin_pending = !begun;
    } else {
        result.reset(PQexecPrepared(connection.pg, statement.name.c_str(),
                                    static_cast<int>(values.size()), values.data(), nullptr,
                                    nullptr, 0));
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        // The plan's result columns changed under it (a column added to a table it reads
        // whole): the name is given up, so the next use prepares the text afresh.
        if (state != nullptr && std::string_view(state) == "0A000") {
            connection.stale_names.push_back(statement.name);
            connection.named.erase(std::string(sql_text));
        }
        // The server connection behind this one no longer holds a statement prepared on it:
        // none of the names is trusted any more.
        if (state != nullptr && std::string_view(state) == "26000") connection.named.clear();
        throw_postgres_error(connection.pg, result.get(), sql_text, params);
    }
    if (rows && status == PGRES_TUPLES_OK) {
        const int count = PQntuples(result.get());
        const int columns = PQnfields(result.get());
        rows->reserve(rows->size() + static_cast<std::size_t>(count));
        for (int r = 0; r < count; ++r) {
            SqlRow row;
            row.values.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c)
                row.values.push_back(postgres_cell(result.get(), r, c));
            rows->push_back(std::move(row));
        }
    }
    const char* changed = PQcmdTuples(result.get());
    std::int64_t n = 0;
    if (changed != nullptr) std::from_chars(changed, changed + std::strlen(changed), n);
    return n;
}

}  // namespace

namespace {
std::atomic<const QueryObserver*> installed_query_observer{nullptr};
}  // namespace

void observe_queries(const QueryObserver* observer) { installed_query_observer.store(observer); }

// The server ended the connection while it was idle in the pool: nothing of the
// transaction ran on it, so a new connection takes its place.
void DbSession::replace_lost_connection(Connection& open) {
    open.pooled = open_pooled_connection(engine_->options_.connection, engine_->schema_);
    open.begin_pending = !without_transaction_;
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
            throw_soci_error(error, "BEGIN", {}, open.pooled->pg);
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

std::vector<SqlRow> DbSession::query(std::string_view sql_text, const SqlParams& params) {
    PooledConnection& pooled = *connection().pooled;
    if (const auto* observer = installed_query_observer.load()) (*observer)(sql_text, params);
    std::vector<SqlRow> rows;
    if (pooled.handle)
        run_sqlite(pooled, sql_text, params, &rows);
    else
        run_on_postgres(sql_text, params, &rows);
    return rows;
}

std::optional<SqlRow> DbSession::query_one(std::string_view sql_text, const SqlParams& params) {
    auto rows = query(sql_text, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::int64_t DbSession::execute(std::string_view sql_text, const SqlParams& params) {
    PooledConnection& pooled = *connection().pooled;
    if (without_transaction_ && pooled.pg != nullptr)
        throw std::logic_error("a session without a transaction writes nothing");
    if (pooled.handle) return run_sqlite(pooled, sql_text, params, nullptr);
    return run_on_postgres(sql_text, params, nullptr);
}

// ---- schema bootstrap -----------------------------------------------------

void bootstrap_schema(const DatabaseSettings& settings) {
    if (!settings.db_create_schema || settings.db_schema.empty() ||
        dialect_of(settings.database_url) != Dialect::postgresql)
        return;
    const std::string schema = quoted_identifier(settings.db_schema, "DB_SCHEMA");
    const std::string role =
        settings.db_app_role.empty() ? "" : quoted_identifier(settings.db_app_role, "DB_APP_ROLE");
    const bool with_admin = !settings.admin_database_url.empty();
    try {
        const std::string url = build_database_url(
            with_admin ? settings.admin_database_url : settings.database_url, settings.db_schema);
        Engine::Options options;
        options.connection = engine_options_for(url);
        options.max_connections = 1;
        auto admin =
            Engine::create(std::move(options));  // short-lived: closed when it goes out of scope
        DbSession session = admin->session();
        auto found = session.query(
            "SELECT schema_name FROM information_schema.schemata WHERE schema_name = :schema",
            {settings.db_schema});
        if (found.empty()) session.execute("CREATE SCHEMA IF NOT EXISTS " + schema);
        if (with_admin && !role.empty()) {
            session.execute("GRANT USAGE, CREATE ON SCHEMA " + schema + " TO " + role);
            session.execute("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA " +
                            schema + " TO " + role);
            session.execute("GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA " + schema +
                            " TO " + role);
            session.execute("ALTER DEFAULT PRIVILEGES IN SCHEMA " + schema +
                            " GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO " + role);
            session.execute("ALTER DEFAULT PRIVILEGES IN SCHEMA " + schema +
                            " GRANT USAGE, SELECT, UPDATE ON SEQUENCES TO " + role);
        }
        session.commit();
    } catch (const std::exception&) {
        if (with_admin) throw;
        throw std::runtime_error(
            "Schema '" + settings.db_schema + "' could not be created with app DB user '" +
            settings.db_app_role +
            "'. Set DB_ADMIN_DATABASE_URL or create the schema once as Supabase owner.");
    }
}

void ensure_schema(Engine& engine, const DatabaseSettings& settings) {
    if (engine.schema().empty()) return;
    bootstrap_schema(settings);
    DbSession session = engine.session();
    session.execute(postgres_search_path_statement(engine.schema()));
    session.commit();
}

}  // namespace zelmo::core
