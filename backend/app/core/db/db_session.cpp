#include "app/core/db/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "app/core/db/pooled_connection.h"
#include "app/core/db/postgres_runner.h"
#include "app/core/db/query_batch.h"
#include "app/core/db/query_observer.h"
#include "app/core/db/request_cancel.h"
#include "app/core/db/session_queries.h"
#include "app/core/db/soci_runner.h"
#include "app/core/db/sqlite_runner.h"

namespace zelmo::core {

namespace {

// Transactions that changed rows, committed by any SQLite engine of the process; counted
// after COMMIT, so a transaction that began after the count moved sees the commit.
std::atomic<std::uint64_t> sqlite_writing_commits{0};

std::atomic<const QueryObserver*> installed_query_observer{nullptr};

// What a transaction knows of its beginning.
struct Begun {
    std::uint64_t commits_at_begin = 0;
    std::int64_t changes_at_begin = 0;
    bool begin_pending = false;
};

// Makes `pooled` a live connection (a new one in place of none or of one found closed) and
// begins its transaction: SQLite's at once, PostgreSQL's with the first statement.
Begun begin_on(std::unique_ptr<PooledConnection>& pooled, const EngineOptions& options,
               const std::string& schema, Intent intent) {
    // SQLite's check is a field; on PostgreSQL only what libpq already knows is looked at (a
    // ping would cost a round trip per request): a connection the server ended while it was
    // idle fails its first statement and is replaced once.
    if (pooled &&
        (pooled->handle ? !pooled->sql->is_connected() : PQstatus(pooled->pg) != CONNECTION_OK))
        pooled.reset();
    if (!pooled) pooled = open_pooled_connection(options, schema);
    Begun begun;
    if (pooled->handle) {
        // A writing request takes SQLite's write lock with its first statement, so a second
        // writer waits on the busy handler instead of failing when a read transaction
        // cannot be upgraded.
        begun.commits_at_begin = sqlite_writing_commits.load(std::memory_order_acquire);
        sqlite_exec(pooled->handle,
                    intent == Intent::write ? SQLITE_BEGIN_WRITING : BEGIN_TRANSACTION);
        begun.changes_at_begin = sq::sqlite3_total_changes64(pooled->handle);
    } else {
        drop_stale_statements(*pooled);
        begun.begin_pending = true;
    }
    return begun;
}

// Ends the transaction; false when the connection's state is unknown afterwards (it is then
// not reused). A failed COMMIT is kept in `failure`.
bool end_transaction(PooledConnection& pooled, bool commit, bool begun,
                     std::exception_ptr& failure) {
    try {
        if (pooled.handle) {
            // An interrupted write has rolled the transaction back already.
            if (!commit && sq::sqlite3_get_autocommit(pooled.handle) != 0) return true;
            sqlite_exec(pooled.handle, commit ? COMMIT_TRANSACTION : ROLLBACK_TRANSACTION);
        } else if (begun && commit)  // a transaction that never began has nothing to end
            try {
                pooled.sql->commit();
            } catch (const soci::soci_error& error) {
                throw_soci_error(error, COMMIT_TRANSACTION, {}, pooled.pg);
            }
        else if (begun)
            pooled.sql->rollback();
        return true;
    } catch (...) {
        if (commit) failure = std::current_exception();
        try {
            if (pooled.handle)
                sq::sqlite3_exec(pooled.handle, ROLLBACK_TRANSACTION, nullptr, nullptr, nullptr);
            else if (commit && begun)
                pooled.sql->rollback();
        } catch (...) {
        }
        return false;
    }
}

// Back to SQLite's default page cache, its memory given up; false when that failed.
bool narrow_page_cache(PooledConnection& pooled) {
    try {
        sqlite_exec(pooled.handle, SQLITE_DEFAULT_PAGE_CACHE);
        sq::sqlite3_db_release_memory(pooled.handle);
        return true;
    } catch (...) {
        return false;  // a connection that keeps the wide cache is not reused
    }
}

// SQLite asks this every few hundred steps of a statement: a stopped request's statement
// ends with SQLITE_INTERRUPT.
int stop_when_cancelled(void* cancel) {
    return static_cast<const RequestCancel*>(cancel)->cancelled() ? 1 : 0;
}
constexpr int PROGRESS_STEPS = 1000;

// The calling thread's request stop over one statement (or one pipeline): refused before it
// runs, interrupted while it runs, and its failure turned into RequestCancelled. It keeps no
// reference to the pooled connection: a PostgreSQL one lost while idle is replaced and freed
// within the statement, which moves the watch itself (DbSession::replace_lost_connection);
// SQLite's is never replaced.
class StatementStop {
  public:
    explicit StatementStop(PooledConnection& pooled)
        : handle_(pooled.handle), cancel_(current_request_cancel()) {
        if (cancel_ == nullptr) return;
        cancel_->check();
        if (handle_ != nullptr) {
            sq::sqlite3_progress_handler(handle_, PROGRESS_STEPS, stop_when_cancelled, cancel_);
        } else {
            cancel_->watch_postgres(pooled.pg);
            if (cancel_->cancelled()) {
                cancel_->watch_postgres(nullptr);
                cancel_->check();
            }
        }
    }
    ~StatementStop() {
        if (cancel_ == nullptr) return;
        if (handle_ != nullptr)
            sq::sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
        else
            cancel_->watch_postgres(nullptr);
    }
    StatementStop(const StatementStop&) = delete;
    StatementStop& operator=(const StatementStop&) = delete;

    // Runs the statement; a failure of a stopped request is the stop.
    template <class Run>
    auto operator()(Run&& run) {
        try {
            return run();
        } catch (const DbError&) {
            if (cancel_ != nullptr) cancel_->check();
            throw;
        }
    }

  private:
    sq::sqlite3* handle_;
    RequestCancel* cancel_;
};

}  // namespace

void observe_queries(const QueryObserver* observer) { installed_query_observer.store(observer); }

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
    if (sq::sqlite3* handle = connection_->pooled->handle)
        return sq::sqlite3_total_changes64(handle) != connection_->changes_at_begin;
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
    // A stopped request waits for no pooled connection.
    if (const RequestCancel* cancel = current_request_cancel()) cancel->check();
    if (!gate_hold_.holds()) gate_hold_ = database_gate().enter_shared();
    const Engine::Options& options = engine_->options_;
    Engine::Pool& pool = *engine_->pool_;
    using clock = Engine::Pool::clock;
    const auto deadline = clock::now() + options.connection_wait;
    auto backoff = std::chrono::milliseconds(20);
    for (;;) {
        auto next = std::make_unique<Connection>();
        std::unique_ptr<PooledConnection> pooled = pool.take(options, deadline);
        Begun begun;
        try {
            begun = begin_on(pooled, options.connection, engine_->schema_, intent_);
        } catch (const DbError& error) {
            pooled.reset();
            // The server has no slot for another connection now: none is tried for a
            // moment, and sessions take the pool's own connections as they come free.
            const bool no_slot = error.sqlstate() == "53300";
            pool.forget_one(no_slot ? backoff : clock::duration::zero());
            if (!no_slot || clock::now() >= deadline) throw;
            backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
            continue;
        } catch (...) {
            pooled.reset();
            pool.forget_one();
            throw;
        }
        next->pooled = std::move(pooled);
        next->commits_at_begin = begun.commits_at_begin;
        next->changes_at_begin = begun.changes_at_begin;
        next->begin_pending = begun.begin_pending && !without_transaction_;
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
    sqlite_exec(open.pooled->handle, sqlite_page_cache_sql(mebibytes * 1024).c_str());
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
    std::exception_ptr failure;
    // The request's stop covers the COMMIT as it covers every statement: a stopped request
    // commits nothing, and a COMMIT still waiting (a deferred trigger behind another
    // transaction's row lock) is interrupted and rolls back. Only a COMMIT that went through
    // returns as committed, and then the request answers what it did, past its time limit too.
    RequestCancel* cancel = commit ? current_request_cancel() : nullptr;
    const bool guarded = cancel != nullptr && begun;  // a transaction to commit
    if (cancel != nullptr && pooled->pg != nullptr) cancel->watch_postgres(pooled->pg);
    const bool stopped =
        cancel != nullptr && (guarded ? cancel->begin_commit() : cancel->cancelled());
    bool healthy = end_transaction(*pooled, commit && !stopped, begun, failure);
    if (cancel != nullptr && pooled->pg != nullptr) cancel->watch_postgres(nullptr);
    if (cancel != nullptr) {
        const CancelReason reason = cancel->reason();
        if (guarded) cancel->end_commit(!stopped && !failure);
        if (stopped || (failure && reason != CancelReason::none))
            failure = std::make_exception_ptr(RequestCancelled(reason));
    }
    if (sqlite_write) sqlite_writing_commits.fetch_add(1, std::memory_order_release);
    // A pipeline cut short (a connection lost in it) leaves libpq in pipeline mode.
    if (pooled->pg != nullptr && PQpipelineStatus(pooled->pg) != PQ_PIPELINE_OFF) healthy = false;
    if (healthy && cache_widened) healthy = narrow_page_cache(*pooled);
    Engine::Pool& pool = *engine_->pool_;
    if (healthy) {
        pool.give_back(std::move(pooled), engine_->options_);
    } else {
        pool.forget_one();
        pooled.reset();  // a connection whose transaction state is unknown is not reused
    }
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

// The statement runners below reach the pooled connection through `open.pooled` only, never
// through a reference kept across a statement: a PostgreSQL connection lost while idle is
// replaced (and freed) inside the statement.
std::vector<SqlRow> DbSession::run_query(std::string_view sql_text, const SqlParams& params) {
    Connection& open = connection();
    if (const auto* observer = installed_query_observer.load()) (*observer)(sql_text, params);
    std::vector<SqlRow> rows;
    StatementStop stop(*open.pooled);
    stop([&] {
        if (open.pooled->handle)
            run_sqlite(*open.pooled, sql_text, params, &rows);
        else
            run_on_postgres(sql_text, params, &rows);
    });
    return rows;
}

std::int64_t DbSession::run_execute(std::string_view sql_text, const SqlParams& params) {
    Connection& open = connection();
    if (without_transaction_ && open.pooled->pg != nullptr)
        throw std::logic_error("a session without a transaction writes nothing");
    if (const auto* observer = installed_query_observer.load()) (*observer)(sql_text, params);
    StatementStop stop(*open.pooled);
    return stop([&] {
        if (open.pooled->handle) return run_sqlite(*open.pooled, sql_text, params, nullptr);
        return run_on_postgres(sql_text, params, nullptr);
    });
}

std::vector<SqlRow> DbSession::query(std::string_view sql_text, const NamedValues& values) {
    return run_query(sql_text, values_in_order(sql_text, values.values(), dialect()));
}

std::optional<SqlRow> DbSession::query_one(std::string_view sql_text, const NamedValues& values) {
    auto rows = query(sql_text, values);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::int64_t DbSession::execute(std::string_view sql_text, const NamedValues& values) {
    return run_execute(sql_text, values_in_order(sql_text, values.values(), dialect()));
}

void DbSession::run_batch(const QueryBatch& batch) {
    const auto& queries = batch.queries();
    std::vector<std::string_view> texts;
    std::vector<SqlParams> params;
    for (const QueryBatch::Query& query : queries) {
        texts.push_back(query.sql);
        params.push_back(values_in_order(query.sql, query.values.values(), dialect()));
    }
    Connection& open = connection();
    const bool pipelined = !open.pooled->handle && texts.size() > 1 &&
                           std::all_of(texts.begin(), texts.end(), preparable);
    std::vector<std::vector<SqlRow>> rows(texts.size());
    if (pipelined) {
        if (const auto* observer = installed_query_observer.load())
            for (std::size_t i = 0; i < texts.size(); ++i) (*observer)(texts[i], params[i]);
        StatementStop stop(*open.pooled);
        stop([&] { run_batch_on_postgres(texts, params, rows); });
    } else {
        for (std::size_t i = 0; i < texts.size(); ++i) rows[i] = run_query(texts[i], params[i]);
    }
    for (std::size_t i = 0; i < queries.size(); ++i) queries[i].take(rows[i]);
}

}  // namespace zelmo::core
