#include "app/core/db/pooled_connection.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

#include <soci/postgresql/soci-postgresql.h>

#include "app/core/db/change_notices.h"
#include "app/core/db/schema_bootstrap_queries.h"
#include "app/core/db/server_identity.h"
#include "app/core/db/session_queries.h"
#include "app/core/db/soci_runner.h"
#include "app/core/db/sqlite_runner.h"
#include "app/core/db/statement_errors.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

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
    throw DbError(DbError::Kind::unavailable, message,
                  names_no_free_slot(text) ? "53300" : "08006");
}

}  // namespace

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
        sqlite_exec(pooled->handle, SQLITE_FOREIGN_KEYS_ON);
        // Write-ahead log: a commit appends to one file and flushes it once (the
        // rollback journal flushed four times); FULL keeps every commit durable.
        sqlite_exec(pooled->handle, SQLITE_WRITE_AHEAD_LOG);
        sqlite_exec(pooled->handle, SQLITE_SYNCHRONOUS_FULL);
    } else {
        try {
            pooled->sql = std::make_unique<soci::session>(soci::postgresql, options.connect_string);
            pooled->pg =
                static_cast<soci::postgresql_session_backend*>(pooled->sql->get_backend())->conn_;
            log_server_notices(pooled->pg);
        } catch (const soci::soci_error& error) {
            throw_connect_error(error.get_error_message());
        }
        // Connected: a failure now is a statement's (a pooler that lost its server answers
        // so), told as such, never a bare library error.
        const std::string search_path =
            schema.empty() ? std::string() : postgres_search_path_statement(schema);
        std::string_view statement = search_path;
        try {
            if (!search_path.empty()) *pooled->sql << search_path;
            statement = POSTGRES_TIME_ZONE_UTC;
            *pooled->sql << POSTGRES_TIME_ZONE_UTC;
        } catch (const soci::soci_error& error) {
            throw_soci_error(error, statement, {}, pooled->pg);
        }
        // Caches read from another server under this address are dropped before it serves.
        check_server_identity(pooled->pg, options.connect_string);
    }
    return pooled;
}

std::unique_ptr<PooledConnection> open_replacement_connection(const EngineOptions& options,
                                                              const std::string& schema,
                                                              std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto backoff = std::chrono::milliseconds(20);
    for (;;) {
        try {
            return open_pooled_connection(options, schema);
        } catch (const DbError& error) {
            if (error.sqlstate() != "53300" ||
                std::chrono::steady_clock::now() + backoff >= deadline)
                throw;
        }
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
    }
}

Engine::Engine(Options options)
    : options_(std::move(options)),
      serial_(engines_made.fetch_add(1, std::memory_order_relaxed) + 1),
      pool_(std::make_unique<Pool>()) {
    if (options_.connection.dialect == Dialect::postgresql) schema_ = options_.db_schema;
    if (options_.connection.dialect == Dialect::sqlite) configure_sqlite_once();
}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create(Options options) {
    std::shared_ptr<Engine> engine(new Engine(std::move(options)));
    // The change listener of the process is worth more than idle connections: it may ask
    // for their slots when the server has none left.
    if (engine->dialect() == Dialect::postgresql) {
        add_listener_slot_giver(engine, [weak = std::weak_ptr<Engine>(engine)] {
            const auto held = weak.lock();
            if (!held || held->idle_connections() == 0) return false;
            held->close_idle_connections();
            return true;
        });
    }
    return engine;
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

std::unique_ptr<PooledConnection> Engine::Pool::take(const Options& options,
                                                     clock::time_point deadline) {
    std::unique_lock lock(mutex);
    for (;;) {
        const auto now = clock::now();
        if (!idle.empty()) break;
        const bool room = open < options.max_connections;
        if (room && now >= connect_after) break;
        if (now >= deadline)
            throw DbError(DbError::Kind::unavailable,
                          "Keine freie Datenbankverbindung (Zeitlimit erreicht).");
        available.wait_until(lock, room ? std::min(deadline, connect_after) : deadline);
    }
    if (idle.empty()) {
        ++open;
        return nullptr;
    }
    std::unique_ptr<PooledConnection> pooled = std::move(idle.back());
    idle.pop_back();
    return pooled;
}

void Engine::Pool::forget_one(clock::duration pause) {
    {
        std::lock_guard lock(mutex);
        --open;
        if (pause > clock::duration::zero()) connect_after = clock::now() + pause;
    }
    available.notify_one();
}

void Engine::Pool::give_back(std::unique_ptr<PooledConnection> pooled, const Options& options) {
    {
        std::lock_guard lock(mutex);
        pooled->idle_since = clock::now();
        idle.push_back(std::move(pooled));
        if (idle.size() > options.idle_kept && !idle_closer.joinable())
            idle_closer = std::jthread(close_surplus_idle<Engine::Pool>, std::ref(*this),
                                       options.idle_kept, options.idle_close_after);
    }
    available.notify_one();
}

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

}  // namespace zelmo::core
