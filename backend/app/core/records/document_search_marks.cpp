/*
 * Sets up database triggers that note which documents changed, and reads those notes back so that
 * only changed documents need reading again. ensure_document_search_marks walks the document
 * tables and hands each to ensure_search_marks, which splits by dialect. A reader first asks
 * document_search_marks_kept, then takes the horizon before it reads documents, and at its next
 * look passes that horizon to document_marks_since_besides as `since`. The found triggers are
 * remembered for the whole process behind one mutex.
 */
#include "app/core/records/document_search_marks.h"

#include <mutex>
#include <set>
#include <utility>

#include "app/core/db/bound_list.h"
#include "app/core/db/catalogue_queries.h"
#include "app/core/db/engine.h"
#include "app/core/db/named_values.h"
#include "app/core/db/schema.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/trigger_function_queries.h"
#include "app/core/records/customer_key_queries.h"

namespace zelmo::core {
namespace {

// Every name comes from DOCUMENT_SEARCH_MARKED, never from a request.
MarkedTable marked_table(std::string_view documents) {
    // The column name `document_id` is written out again in the SELECT of
    // document_marks_since_besides; the two must stay alike.
    return {std::string(documents), document_search_marks_table(documents), "document_id"};
}

// PostgreSQL trigger names are unique only within a table, so the binding to `table` is checked;
// in SQLite the name alone identifies the trigger.
bool trigger_exists(DbSession& session, const std::string& trigger, const std::string& table) {
    if (session.dialect() == Dialect::postgresql)
        return postgres_trigger_bound(session, trigger, table);
    return sqlite_trigger_text(session, trigger).has_value();
}

// A refusal for missing rights (SQLSTATE 42501) leaves the marks unkept.
void run_mark_statement(Engine& engine, const std::string& statement) {
    try {
        run_schema_statement(engine, statement);
    } catch (const DbError& error) {
        if (error.sqlstate() != "42501") throw;
    }
}

// Gathers the statements first and runs them once the reading session has closed. Their order
// matters: the marks table, then the function, then the triggers, because PostgreSQL refuses a
// trigger whose function does not exist.
void ensure_postgres_marks(Engine& engine, const MarkedTable& marked, bool create_table) {
    std::vector<std::string> statements;
    if (create_table) statements = search_marks_table_statements(engine, marked);
    const std::string function = postgres_mark_function(engine, marked);
    const std::string table = engine.table(marked.table);
    {
        DbSession session = engine.session();
        // A function is replaced only when its body differs (no table lock); a trigger is
        // made only when missing, since making one locks its table against writers.
        if (postgres_function_differs(session, function, postgres_mark_body(engine, marked)))
            statements.push_back(create_postgres_mark_function(engine, marked));
        for (const auto& event : MARK_EVENTS) {
            if (trigger_exists(session, mark_trigger_name(marked, event), table)) continue;
            statements.push_back(create_postgres_mark_trigger(engine, marked, event));
        }
    }
    // Each statement runs by itself, so one refused for missing rights does not keep the later
    // ones from being tried.
    for (const auto& statement : statements) run_mark_statement(engine, statement);
}

// Table and triggers share one write session and one commit. Unlike on PostgreSQL, no refusal is
// swallowed here: a DbError reaches the caller.
void ensure_sqlite_marks(Engine& engine, const MarkedTable& marked, bool create_table) {
    DbSession session = engine.session(Intent::write);
    if (create_table)
        for (const auto& statement : search_marks_table_statements(engine, marked))
            session.execute(statement);
    for (const auto& event : MARK_EVENTS)
        remake_sqlite_trigger(session, mark_trigger_name(marked, event),
                              create_sqlite_mark_trigger(engine, marked, event));
    session.commit();
}

// The engines and tables on which every trigger of the marks was found.
struct KeptMarks {
    std::mutex mutex;
    // Keyed by the engine's serial and the unqualified documents table. Only successes are entered
    // and nothing removes them, so a hit holds until the process ends.
    std::set<std::pair<std::uint64_t, std::string>> found;
};
KeptMarks& kept_marks() {
    static KeptMarks kept;
    return kept;
}

}  // namespace

std::string document_search_marks_table(std::string_view documents) {
    return std::string(documents) + "_search_marks";
}

std::vector<std::string> document_search_mark_tables() {
    std::vector<std::string> tables;
    for (const std::string_view documents : DOCUMENT_SEARCH_MARKED)
        tables.push_back(document_search_marks_table(documents));
    return tables;
}

void ensure_search_marks(Engine& engine, const MarkedTable& marked) {
    bool create_table = false;
    {
        // The inner scope ends this session before the dialect's branch opens its own, which on
        // SQLite is a write session.
        DbSession session = engine.session();
        create_table = !table_exists(session, marked.marks);
    }
    if (engine.dialect() == Dialect::postgresql)
        ensure_postgres_marks(engine, marked, create_table);
    else
        ensure_sqlite_marks(engine, marked, create_table);
}

// Stops at the first missing trigger. Only presence counts; the text of a trigger or function is
// not compared.
bool search_mark_triggers_found(DbSession& session, const MarkedTable& marked) {
    const std::string table = session.engine().table(marked.table);
    for (const auto& event : MARK_EVENTS)
        if (!trigger_exists(session, mark_trigger_name(marked, event), table)) return false;
    return true;
}

void ensure_document_search_marks(Engine& engine) {
    for (const std::string_view documents : DOCUMENT_SEARCH_MARKED)
        ensure_search_marks(engine, marked_table(documents));
}

bool document_search_marks_kept(DbSession& session, std::string_view documents) {
    std::pair<std::uint64_t, std::string> key{session.engine().serial(), std::string(documents)};
    {
        // The lock is let go before the catalogue is asked, so a slow query holds up no other
        // thread. Two threads may then both ask and both insert, which the set absorbs. A negative
        // answer is not kept, so the next call asks again.
        std::lock_guard lock(kept_marks().mutex);
        if (kept_marks().found.contains(key)) return true;
    }
    if (!search_mark_triggers_found(session, marked_table(documents))) return false;
    std::lock_guard lock(kept_marks().mutex);
    kept_marks().found.insert(std::move(key));
    return true;
}

std::optional<std::int64_t> document_search_marks_horizon(DbSession& session,
                                                          std::string_view documents,
                                                          RecordId owner) {
    if (session.dialect() == Dialect::postgresql) {
        // A transaction still running may commit marks after this look, with an id no lower than
        // the oldest running one; starting the next look there keeps them from being missed.
        const PostgresHorizon horizon = postgres_search_horizon(session);
        if (horizon.has_transaction_id) return std::nullopt;
        return horizon.oldest_running;
    }
    if (session.has_written()) return std::nullopt;
    // With a highest change of 7 the result is 8, the number the owner's next mark gets; an owner
    // without marks gives 0 + 1 = 1.
    const auto row =
        session.query_one("SELECT COALESCE(MAX(changed), 0) + 1 FROM " +
                              session.engine().table(document_search_marks_table(documents)) +
                              " WHERE owner_id = :owner",
                          {{"owner", owner}});
    return row ? row->integer(0).value_or(1) : 1;
}

std::vector<DocumentMark> document_marks_since_besides(DbSession& session,
                                                       std::string_view documents, RecordId owner,
                                                       std::int64_t since,
                                                       std::span<const std::int64_t> read) {
    NamedValues values{{"owner", owner}, {"since", since}};
    std::string sql = "SELECT document_id, changed FROM " +
                      session.engine().table(document_search_marks_table(documents)) +
                      " WHERE owner_id = :owner AND changed >= :since";
    // The clause is left out for an empty list because PostgreSQL rejects `NOT IN ()`. With
    // `since` 40 and `read` {41}, marks at 40 and 42 come back and the one at 41 does not.
    if (!read.empty()) sql += " AND changed NOT IN (" + bound_list("w", read, values) + ")";
    std::vector<DocumentMark> marks;
    for (const auto& row : session.query(sql, values))
        marks.push_back({row.integer(0).value_or(0), row.integer(1).value_or(0)});
    return marks;
}

}  // namespace zelmo::core
