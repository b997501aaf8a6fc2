#pragma once

// The engine's own parts, shared by the pool, the session and the statement runners of
// core/db; nothing outside them includes this.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "app/core/db/engine.h"

namespace zelmo::core {

namespace sq = sqlite_api;

// Prepared statements per pooled connection, keyed by their text; bounded so that
// statements with generated texts (IN lists) cannot grow them without end.
inline constexpr std::size_t STATEMENT_CACHE_LIMIT = 256;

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
    // SQLite: statements kept on the handle, reset after each use, finalized with it.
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

// Opens a connection of the address: SQLite with its pragmas, PostgreSQL in UTC with the
// schema's search path. A failure to connect is a DbError of kind unavailable.
std::unique_ptr<PooledConnection> open_pooled_connection(const EngineOptions& options,
                                                         const std::string& schema);

// A new connection in place of one the server ended: it waits for a server slot as a
// session's new connection does (tried again with a growing pause while the server answers
// "too many clients"), at most `wait`, then fails as unavailable.
std::unique_ptr<PooledConnection> open_replacement_connection(const EngineOptions& options,
                                                              const std::string& schema,
                                                              std::chrono::milliseconds wait);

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
    using clock = std::chrono::steady_clock;

    std::mutex mutex;
    std::condition_variable_any available;
    // Most recently returned last: sessions take from the back, the closer of idle
    // connections from the front.
    std::deque<std::unique_ptr<PooledConnection>> idle;
    std::size_t open = 0;
    // After the server refused a connection for want of slots, no new one is tried before
    // this; sessions meanwhile take what the pool already holds as it comes free.
    clock::time_point connect_after{};
    // Closes idle connections beyond the kept ones; started with the first such surplus.
    // Declared last: it is stopped and joined before the rest goes.
    std::condition_variable_any closer_wake;
    std::jthread idle_closer;

    // An idle connection, or none when the caller is to open a new one (counted open
    // already). Waits for either until the deadline, then fails as unavailable.
    std::unique_ptr<PooledConnection> take(const Options& options, clock::time_point deadline);
    // A connection taken or opened that is given up: it no longer counts. `pause` holds new
    // connections back for a moment (the server had no slot).
    void forget_one(clock::duration pause = {});
    // A healthy connection back to the idle ones.
    void give_back(std::unique_ptr<PooledConnection> pooled, const Options& options);
};

}  // namespace zelmo::core
