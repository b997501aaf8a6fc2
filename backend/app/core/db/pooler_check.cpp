/*
 * Compares the server process ids seen through two bare connections, to tell whether the first
 * keeps its process while the second holds a transaction. Statements are sent without blocking for
 * their result, then awaited by polling against a deadline. A step that fails before the
 * comparison ends the check silently, since it proves nothing about pooling. Only the comparison
 * itself can throw.
 */
#include "app/core/db/pooler_check.h"

#include <libpq-fe.h>
#include <poll.h>

#include <memory>
#include <optional>
#include <random>

#include "app/core/db/pooler_probe_queries.h"
#include "app/core/db/session_queries.h"
#include "app/core/db/startup.h"

namespace zelmo::core {

const char* const TRANSACTION_POOLER_REFUSAL =
    "PostgreSQL wird über einen Verbindungs-Pooler im Transaktions- oder Anweisungsmodus "
    "erreicht: die Serververbindung hinter einer Verbindung wechselt zwischen zwei "
    "Transaktionen, und vorbereitete Anweisungen gingen verloren oder an eine fremde "
    "Verbindung. ZELMO Zavovez braucht den Sitzungsmodus (bei pgbouncer: pool_mode = "
    "session) oder eine direkte Verbindung.";

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// What a query answered: its first cell, or the server's SQLSTATE when it failed.
struct Answer {
    // Stays false when sending failed, time ran out or reading broke off. A statement the server
    // rejected counts as answered, with sqlstate set.
    bool answered = false;
    std::string value;
    std::string sqlstate;
};

// Waits at most `wait` for the last result of what was sent.
Answer await_answer(PGconn* connection, std::chrono::milliseconds wait) {
    Answer answer;
    // Fixed once, so input arriving in pieces does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (PQisBusy(connection)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return answer;
        pollfd ready{PQsocket(connection), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) < 0) return answer;
        // Reads what has arrived, so that PQisBusy can change its answer. After a poll that timed
        // out this finds nothing, and the next round ends at the deadline.
        if (PQconsumeInput(connection) == 0) return answer;
    }
    answer.answered = true;
    // Reads until null, because libpq accepts no new command on the connection before that.
    while (PGresult* raw = PQgetResult(connection)) {
        Result result(raw, &PQclear);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_TUPLES_OK && PQntuples(raw) > 0) answer.value = PQgetvalue(raw, 0, 0);
        if (status == PGRES_FATAL_ERROR) {
            const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
            // An error made by libpq itself carries no SQLSTATE. The "?" keeps the field
            // non-empty, as callers take an empty one for success.
            answer.sqlstate = state != nullptr ? state : "?";
        }
    }
    return answer;
}

Answer run(PGconn* connection, std::string_view sql, std::chrono::milliseconds wait) {
    // The copy supplies the terminating zero that a string_view does not promise.
    if (PQsendQuery(connection, std::string(sql).c_str()) != 1) return {};
    return await_answer(connection, wait);
}

Answer run_prepared(PGconn* connection, const std::string& name, std::chrono::milliseconds wait) {
    if (PQsendQueryPrepared(connection, name.c_str(), 0, nullptr, nullptr, nullptr, 0) != 1)
        return {};
    return await_answer(connection, wait);
}

}  // namespace

void refuse_transaction_pooling(const EngineOptions& options, std::chrono::milliseconds wait) {
    if (options.dialect != Dialect::postgresql) return;
    // PQfinish is due even for a connection that failed to open, so the owner is set before the
    // status is looked at.
    Connection first(PQconnectdb(options.connect_string.c_str()), &PQfinish);
    Connection second(PQconnectdb(options.connect_string.c_str()), &PQfinish);
    if (PQstatus(first.get()) != CONNECTION_OK || PQstatus(second.get()) != CONNECTION_OK) return;

    std::random_device random;
    // The random part keeps probes of several processes from meeting under one name on a shared
    // server connection.
    const std::string name = "zelmo_pooler_probe_" + std::to_string(random());
    const std::string sql(BACKEND_PROCESS_SQL);
    if (PQsendPrepare(first.get(), name.c_str(), sql.c_str(), 0, nullptr) != 1) return;
    if (const Answer prepared = await_answer(first.get(), wait);
        !prepared.answered || !prepared.sqlstate.empty())
        return;
    const Answer before = run_prepared(first.get(), name, wait);
    if (!before.answered || !before.sqlstate.empty()) return;

    // The second connection holds a transaction, and with it a server process, open.
    if (const Answer begun = run(second.get(), BEGIN_TRANSACTION, wait); !begun.answered) return;
    const Answer held = run(second.get(), sql, wait);
    if (!held.answered) return;  // no server connection to be had now: nothing is known
    // Must run before the rollback: once the transaction ends, a pooler could give the first
    // connection its old process back and the move would go unseen.
    const Answer after = run_prepared(first.get(), name, wait);
    run(second.get(), ROLLBACK_TRANSACTION, wait);
    // With before 100, held 101 and after 100 the connection kept its process. Held 100 means both
    // shared one; after 102, an error or silence means the first lost its own.
    const bool moved = held.value == before.value || !after.answered || !after.sqlstate.empty() ||
                       after.value != before.value;
    if (moved) throw StartupError(TRANSACTION_POOLER_REFUSAL);
    // Reached only when the first connection answered from its own process, so the name exists
    // there and the connection is free for another command.
    run(first.get(), deallocate_sql(name), wait);
}

}  // namespace zelmo::core
