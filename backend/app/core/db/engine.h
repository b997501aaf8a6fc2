#pragma once

// Both databases, one code path. SOCI opens the connections; statements run on the raw
// handles, prepared once per pooled connection (SQLite's statement cache; PostgreSQL named
// statements under names made of a random mark of the process and a count over all its
// connections, so a pooler in front must keep session mode, pooler_check.*). Values are bound
// by placeholder name (named_values.*): every :name of the text gets exactly one value, or the
// statement does not run. Cell values go through to_chars/from_chars, never the locale.
// SQLite writes a write-ahead log with synchronous=FULL and runs in multi-thread mode (a
// pooled connection serves one thread at a time); a bulk write widens the connection's page
// cache for its transaction (`DbSession::widen_page_cache`). The pool holds at most
// `DB_POOL_SIZE` connections and hands out the one given back last; a session waits up to 10 s
// for one; while the server refuses for want of slots no new connection is tried for a short,
// growing pause; beyond 4 idle ones a connection idle for `DB_POOL_IDLE_SECONDS` is closed. A
// PostgreSQL session sends its BEGIN with its first statement (libpq's pipeline) and nothing
// when it runs none; `DbSession::read_without_transaction` runs a session without any.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/db/database_gate.h"
#include "app/core/db/database_settings.h"
#include "app/core/db/database_url.h"
#include "app/core/db/named_values.h"
#include "app/core/db/sql_row.h"
#include "app/core/records/record_base.h"

namespace zelmo::core {

class Engine;
class QueryBatch;

// A failed statement. The message names the statement and the number and kinds of
// its values, never the values. kind() tells the two failures a look-up-or-insert
// may retry from the rest, and the two the frame answers on its own: a full disk (SQLite's
// SQLITE_FULL or ENOSPC, PostgreSQL's 53100) and a database that cannot be reached now (no
// connection could be opened, the server ended it, or no pooled one came free in time).
class DbError : public std::runtime_error {
  public:
    enum class Kind { other, unique_violation, busy, disk_full, unavailable };
    DbError(Kind kind, const std::string& message, std::string sqlstate = {});
    Kind kind() const { return kind_; }
    // PostgreSQL's SQLSTATE, empty on SQLite.
    const std::string& sqlstate() const { return sqlstate_; }

  private:
    Kind kind_;
    std::string sqlstate_;
};

// What a session is for. On SQLite a writing session takes the write lock with its
// first statement (BEGIN IMMEDIATE), so a second writer waits on the busy handler;
// a session that reads first and writes later could not wait once another writer
// holds the lock. PostgreSQL ignores it.
enum class Intent { read, write };

// One database session: a transaction that begins with the first statement
// and holds one pooled connection until commit or close. Nothing is stored
// until the holder commits; closing (or destroying) an uncommitted session
// rolls its transaction back. Used by one thread at a time. From its making until
// close (and again when used after close) it holds the database gate shared, so a
// backup restore never replaces the database under it.
class DbSession {
  public:
    explicit DbSession(std::shared_ptr<Engine> engine, Intent intent = Intent::read);
    DbSession(DbSession&&) noexcept;
    DbSession& operator=(DbSession&&) noexcept;
    DbSession(const DbSession&) = delete;
    DbSession& operator=(const DbSession&) = delete;
    ~DbSession();

    // Placeholders are written :name and the values bound by their names (named_values.h);
    // a name may stand twice.
    std::vector<SqlRow> query(std::string_view sql, const NamedValues& values = {});
    std::vector<SqlRow> query(std::string_view sql, std::initializer_list<NamedValue> values) {
        return query(sql, NamedValues(values));
    }
    std::optional<SqlRow> query_one(std::string_view sql, const NamedValues& values = {});
    std::optional<SqlRow> query_one(std::string_view sql,
                                    std::initializer_list<NamedValue> values) {
        return query_one(sql, NamedValues(values));
    }
    // Returns the number of rows the statement changed.
    std::int64_t execute(std::string_view sql, const NamedValues& values = {});
    std::int64_t execute(std::string_view sql, std::initializer_list<NamedValue> values) {
        return execute(sql, NamedValues(values));
    }

    // Reads that do not depend on each other (query_batch.h): on PostgreSQL sent in one
    // pipeline and their results read after, on SQLite run one after the other. Their
    // values are all checked before any runs; a failure is the first failing read's, as it
    // would have been run alone (the transaction is then to be rolled back), and the reads
    // after it give no rows.
    void run_batch(const QueryBatch& batch);

    void commit();
    void rollback();
    void close();
    bool in_transaction() const;
    // True when the open transaction may have changed rows (on SQLite exactly: the
    // connection's change count moved; on PostgreSQL whenever a transaction is open).
    bool has_written() const;
    // SQLite: how many transactions that changed rows the process had committed when the
    // open transaction began, taken before its first read (or now, when none is open). A
    // transaction sees every commit counted; one committed since moves the count. No value
    // once the transaction has written (its rows may still be rolled back) and always on
    // PostgreSQL, where other processes commit unseen.
    std::optional<std::uint64_t> sqlite_commits_at_begin() const;

    // The open transaction has read records in order to change them. A helper that would
    // commit this session for work of its own (SQLite) must leave it open then, or the
    // records read would no longer be held.
    void note_read_for_update();
    bool has_read_for_update() const;

    // A transaction that writes far more than one page cache holds (an import of many
    // rows): SQLite's cache of this connection grows to `mebibytes` until the transaction
    // ends, then shrinks back and gives its memory up. Without it the pages spill to the
    // log and are read back for every row. Nothing on PostgreSQL.
    void widen_page_cache(std::size_t mebibytes);
    // Keeps the hold alive until the open transaction ends (commit, rollback or
    // close), e.g. a lock of the process that must cover the whole transaction.
    void hold_until_end(std::shared_ptr<void> hold);

    // PostgreSQL: the reading session's statements run without a transaction, each on its
    // own (no BEGIN, no ROLLBACK: one round trip less). Under READ COMMITTED each statement
    // of a transaction takes its own snapshot anyway; what is lost is what lives until the
    // transaction's end (row locks, SET LOCAL), so it is for sessions that read only, and
    // execute() refuses. Called before the first statement; nothing on SQLite.
    void read_without_transaction();

    Engine& engine() const { return *engine_; }
    Dialect dialect() const;
    Intent intent() const { return intent_; }

  private:
    struct Connection;
    Connection& connection();
    void release(bool commit);
    // The statement with its values in the order the dialect binds them (values_in_order).
    std::vector<SqlRow> run_query(std::string_view sql_text, const SqlParams& params);
    std::int64_t run_execute(std::string_view sql_text, const SqlParams& params);
    // PostgreSQL: the transaction's BEGIN waits for its first statement and goes with it.
    std::int64_t run_on_postgres(std::string_view sql_text, const SqlParams& params,
                                 std::vector<SqlRow>* rows);
    void run_batch_on_postgres(const std::vector<std::string_view>& texts,
                               const std::vector<SqlParams>& params,
                               std::vector<std::vector<SqlRow>>& rows);
    void begin_now(Connection& open);
    void replace_lost_connection(Connection& open);

    std::shared_ptr<Engine> engine_;
    Intent intent_ = Intent::read;
    std::unique_ptr<Connection> connection_;
    bool without_transaction_ = false;
    DatabaseGate::SharedHold gate_hold_;
    std::vector<std::shared_ptr<void>> transaction_holds_;
};

// The connection pool for the effective address; creating
// it opens no connection.
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    struct Options {
        EngineOptions connection;
        std::string db_schema;  // applied on PostgreSQL only
        std::size_t max_connections = 20;
        // How long a session waits for a connection: for a pooled one to come free, and for
        // the server to take a new one while it refuses for "too many clients". Past it the
        // session fails as unavailable.
        std::chrono::milliseconds connection_wait{10'000};
        // Idle connections beyond this many are closed once they have been idle this long,
        // so a finished burst gives the server's slots back.
        std::size_t idle_kept = 4;
        std::chrono::milliseconds idle_close_after{60'000};
    };
    static std::shared_ptr<Engine> create(Options options);
    static std::shared_ptr<Engine> create(const DatabaseSettings& settings);
    ~Engine();

    Dialect dialect() const { return options_.connection.dialect; }
    const EngineOptions& connection_options() const { return options_.connection; }
    // A number no other engine of the process has, so what is kept from one database is
    // never checked against another's.
    std::uint64_t serial() const { return serial_; }
    std::string_view dialect_name() const { return zelmo::core::dialect_name(dialect()); }
    // The SQLite database file; no value for PostgreSQL or a memory database.
    std::optional<std::string> sqlite_path() const;
    // The configured PostgreSQL schema, empty when there is none (always on SQLite).
    const std::string& schema() const { return schema_; }
    // A table name as the statements write it: schema-qualified when a schema is configured.
    std::string table(std::string_view name) const;

    // SessionLocal: a new session on this engine.
    DbSession session(Intent intent = Intent::read);

    std::size_t idle_connections() const;
    // Connections open now, idle or in use.
    std::size_t open_connections() const;
    // Closes every idle pooled connection, so the next session opens the database file
    // anew (after a restore has put another file in its place).
    void close_idle_connections();
    // Gives back the page caches of the idle SQLite connections (up to 2 MB each, filled
    // again from the file as sessions read); the bytes given back. Nothing on PostgreSQL.
    std::size_t release_idle_memory();

  private:
    friend class DbSession;
    struct Pool;
    explicit Engine(Options options);

    Options options_;
    std::string schema_;
    std::uint64_t serial_;
    std::unique_ptr<Pool> pool_;
};

// One session for a request (or the start-up step); the holder commits.
DbSession get_db(Engine& engine, Intent intent = Intent::read);

// Creates the PostgreSQL schema and grants rights when DB_CREATE_SCHEMA asks for it.
void bootstrap_schema(const DatabaseSettings& settings);
// Run once by the start-up step before the tables are created.
void ensure_schema(Engine& engine, const DatabaseSettings& settings);

}  // namespace zelmo::core
