#include "app/core/records/document_search_marks.h"

#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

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

// The DDL's names and the dialect's integer type are put in where they stand in braces;
// every name comes from DOCUMENT_SEARCH_MARKED, never from a request.
constexpr std::string_view CREATE_MARKS[] = {
    "CREATE TABLE IF NOT EXISTS {marks} (\n\tdocument_id {integer} NOT NULL PRIMARY KEY,"
    "\n\towner_id {integer} NOT NULL,\n\tchanged {integer} NOT NULL\n)",
    "CREATE INDEX IF NOT EXISTS ix_{marks_name}_owner ON {marks} (owner_id, changed)"};

constexpr std::string_view SQLITE_MARK_TRIGGER =
    "CREATE TRIGGER {trigger} AFTER {event} ON {table} FOR EACH ROW BEGIN INSERT INTO {marks} "
    "(document_id, owner_id, changed) SELECT {row}.id, {row}.owner_id, COALESCE((SELECT "
    "MAX(m.changed) FROM {marks} m WHERE m.owner_id = {row}.owner_id), 0) + 1 WHERE "
    "{row}.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = "
    "excluded.owner_id, changed = excluded.changed; END";

// Statement triggers over the statement's rows as transition tables. The body holds no
// colon: the statement passes the placeholder rewriting as it is.
constexpr std::string_view POSTGRES_MARK_BODY =
    "BEGIN\n"
    "IF TG_OP = 'DELETE' THEN\n"
    "  INSERT INTO {marks} (document_id, owner_id, changed) SELECT id, owner_id, "
    "txid_current() FROM removed WHERE owner_id IS NOT NULL\n"
    "  ON CONFLICT (document_id) DO UPDATE SET owner_id = EXCLUDED.owner_id, changed = "
    "EXCLUDED.changed;\n"
    "ELSE\n"
    "  INSERT INTO {marks} (document_id, owner_id, changed) SELECT id, owner_id, "
    "txid_current() FROM added WHERE owner_id IS NOT NULL\n"
    "  ON CONFLICT (document_id) DO UPDATE SET owner_id = EXCLUDED.owner_id, changed = "
    "EXCLUDED.changed;\n"
    "END IF;\n"
    "RETURN NULL;\n"
    "END";
constexpr std::string_view POSTGRES_MARK_TRIGGER =
    "CREATE OR REPLACE TRIGGER {trigger} AFTER {event} ON {table} REFERENCING {transition} FOR "
    "EACH STATEMENT EXECUTE FUNCTION {function}()";

std::string trigger_name(std::string_view documents, const MarkEvent& event) {
    return std::string(documents) + "_search_mark_" + std::string(event.name);
}

bool trigger_exists(DbSession& session, const std::string& trigger, const std::string& table) {
    if (session.dialect() == Dialect::postgresql)
        return postgres_trigger_bound(session, trigger, table);
    return sqlite_trigger_text(session, trigger).has_value();
}

std::vector<std::string> table_statements(const Engine& engine, std::string_view documents) {
    const std::string name = document_search_marks_table(documents);
    const char* integer = engine.dialect() == Dialect::postgresql ? "BIGINT" : "INTEGER";
    std::vector<std::string> statements;
    for (const std::string_view statement : CREATE_MARKS)
        statements.push_back(
            fmt::format(fmt::runtime(statement), fmt::arg("marks", engine.table(name)),
                        fmt::arg("marks_name", name), fmt::arg("integer", integer)));
    return statements;
}

// A refusal for missing rights (SQLSTATE 42501) leaves the marks unkept.
void run_mark_statement(Engine& engine, const std::string& statement) {
    try {
        run_schema_statement(engine, statement);
    } catch (const DbError& error) {
        if (error.sqlstate() != "42501") throw;
    }
}

void ensure_postgres_marks(Engine& engine, std::string_view documents, bool create_table) {
    std::vector<std::string> statements;
    if (create_table) statements = table_statements(engine, documents);
    const std::string marks = engine.table(document_search_marks_table(documents));
    const std::string function = engine.table(std::string(documents) + "_search_mark");
    const std::string body =
        fmt::format(fmt::runtime(POSTGRES_MARK_BODY), fmt::arg("marks", marks));
    const std::string table = engine.table(documents);
    {
        DbSession session = engine.session();
        // A function is replaced only when its body differs (no table lock); a trigger is
        // made only when missing, since making one locks its table against writers.
        if (postgres_function_differs(session, function, body))
            statements.push_back(create_trigger_function_sql(function, "mark", body));
        for (const auto& event : MARK_EVENTS) {
            if (trigger_exists(session, trigger_name(documents, event), table)) continue;
            statements.push_back(fmt::format(fmt::runtime(POSTGRES_MARK_TRIGGER),
                                             fmt::arg("trigger", trigger_name(documents, event)),
                                             fmt::arg("event", event.sql), fmt::arg("table", table),
                                             fmt::arg("transition", event.transition),
                                             fmt::arg("function", function)));
        }
    }
    for (const auto& statement : statements) run_mark_statement(engine, statement);
}

void ensure_sqlite_marks(Engine& engine, std::string_view documents, bool create_table) {
    DbSession session = engine.session(Intent::write);
    if (create_table)
        for (const auto& statement : table_statements(engine, documents))
            session.execute(statement);
    const std::string marks = engine.table(document_search_marks_table(documents));
    for (const auto& event : MARK_EVENTS)
        remake_sqlite_trigger(
            session, trigger_name(documents, event),
            fmt::format(fmt::runtime(SQLITE_MARK_TRIGGER),
                        fmt::arg("trigger", trigger_name(documents, event)),
                        fmt::arg("event", event.sql), fmt::arg("table", engine.table(documents)),
                        fmt::arg("marks", marks), fmt::arg("row", event.row)));
    session.commit();
}

// The engines and tables on which every trigger of the marks was found.
struct KeptMarks {
    std::mutex mutex;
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

void ensure_document_search_marks(Engine& engine) {
    for (const std::string_view documents : DOCUMENT_SEARCH_MARKED) {
        bool create_table = false;
        {
            DbSession session = engine.session();
            create_table = !table_exists(session, document_search_marks_table(documents));
        }
        if (engine.dialect() == Dialect::postgresql)
            ensure_postgres_marks(engine, documents, create_table);
        else
            ensure_sqlite_marks(engine, documents, create_table);
    }
}

bool document_search_marks_kept(DbSession& session, std::string_view documents) {
    std::pair<std::uint64_t, std::string> key{session.engine().serial(), std::string(documents)};
    {
        std::lock_guard lock(kept_marks().mutex);
        if (kept_marks().found.contains(key)) return true;
    }
    const std::string table = session.engine().table(documents);
    for (const auto& event : MARK_EVENTS)
        if (!trigger_exists(session, trigger_name(documents, event), table)) return false;
    std::lock_guard lock(kept_marks().mutex);
    kept_marks().found.insert(std::move(key));
    return true;
}

std::optional<std::int64_t> document_search_marks_horizon(DbSession& session,
                                                          std::string_view documents,
                                                          RecordId owner) {
    if (session.dialect() == Dialect::postgresql) {
        const PostgresHorizon horizon = postgres_search_horizon(session);
        if (horizon.has_transaction_id) return std::nullopt;
        return horizon.oldest_running;
    }
    if (session.has_written()) return std::nullopt;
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
    if (!read.empty()) sql += " AND changed NOT IN (" + bound_list("w", read, values) + ")";
    std::vector<DocumentMark> marks;
    for (const auto& row : session.query(sql, values))
        marks.push_back({row.integer(0).value_or(0), row.integer(1).value_or(0)});
    return marks;
}

}  // namespace zelmo::core
