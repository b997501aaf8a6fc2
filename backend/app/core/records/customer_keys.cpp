#include "app/core/records/customer_keys.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/records/customer_key_queries.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/values/text/text_key.h"

namespace zelmo::core {
namespace {

constexpr int KEY_BATCH = 500;
constexpr int KEY_SAMPLE = 16;
// Marks the match key a digest was made of. Keys of an older match key (lower-casing
// without NFC) never fit the sample below, so the next start makes them all anew, once.
constexpr std::string_view MATCH_KEY_MARK = "2\x1f";

// The name as the record reads it: an unreadable token gives the record's fallback.
std::string stored_name(const StoredCustomerName& row) {
    return decrypt_text(
        row.name_token ? std::optional<std::string_view>(*row.name_token) : std::nullopt,
        Customer{}.name);
}

// Keys the rows without a key (or all), in id order, a batch to a transaction.
void key_rows(Engine& engine, bool unkeyed_only) {
    RecordId after = 0;
    for (;;) {
        DbSession session = engine.session(Intent::write);
        const auto rows = customer_names_after(session, after, unkeyed_only, KEY_BATCH);
        for (const auto& row : rows) {
            after = row.id;
            const std::string key = customer_name_key(stored_name(row));
            if (row.name_key != key) set_customer_name_key(session, row.id, key);
        }
        session.commit();
        if (rows.size() < static_cast<std::size_t>(KEY_BATCH)) return;
    }
}

// The marks' triggers, filled in from the declarations, never from a request. SQLite keeps
// a trigger's text as it stands, so a changed template is found and the trigger made again.
constexpr std::string_view SQLITE_MARK_TRIGGER =
    "CREATE TRIGGER {trigger} AFTER {event} ON {table} FOR EACH ROW BEGIN INSERT INTO {marks} "
    "(customer_id, owner_id, changed) SELECT {row}.id, {row}.owner_id, COALESCE((SELECT "
    "MAX(m.changed) FROM {marks} m WHERE m.owner_id = {row}.owner_id), 0) + 1 WHERE "
    "{row}.owner_id IS NOT NULL ON CONFLICT (customer_id) DO UPDATE SET owner_id = "
    "excluded.owner_id, changed = excluded.changed; END";

// PostgreSQL: statement triggers that see the statement's rows as transition tables, so an
// import marks its rows in one statement. The body holds no colon: the statement passes
// the placeholder rewriting as it is.
constexpr std::string_view POSTGRES_MARK_BODY =
    "BEGIN\n"
    "IF TG_OP = 'DELETE' THEN\n"
    "  INSERT INTO {marks} (customer_id, owner_id, changed) SELECT id, owner_id, "
    "txid_current() FROM removed WHERE owner_id IS NOT NULL\n"
    "  ON CONFLICT (customer_id) DO UPDATE SET owner_id = EXCLUDED.owner_id, changed = "
    "EXCLUDED.changed;\n"
    "ELSE\n"
    "  INSERT INTO {marks} (customer_id, owner_id, changed) SELECT id, owner_id, "
    "txid_current() FROM added WHERE owner_id IS NOT NULL\n"
    "  ON CONFLICT (customer_id) DO UPDATE SET owner_id = EXCLUDED.owner_id, changed = "
    "EXCLUDED.changed;\n"
    "END IF;\n"
    "RETURN NULL;\n"
    "END";
constexpr std::string_view POSTGRES_MARK_TRIGGER =
    "CREATE OR REPLACE TRIGGER {trigger} AFTER {event} ON {table} REFERENCING {transition} FOR "
    "EACH STATEMENT EXECUTE FUNCTION {function}()";

struct MarkEvent {
    std::string_view name, sql, row, transition;
};
constexpr MarkEvent MARK_EVENTS[] = {{"insert", "INSERT", "NEW", "NEW TABLE AS added"},
                                     {"update", "UPDATE", "NEW", "NEW TABLE AS added"},
                                     {"delete", "DELETE", "OLD", "OLD TABLE AS removed"}};

std::string customers_table_name() { return std::string(record_table<Customer>().name); }

std::string mark_trigger_name(const MarkEvent& event) {
    return customers_table_name() + "_search_mark_" + std::string(event.name);
}

// One statement in its own transaction; on PostgreSQL a refusal for missing rights
// (SQLSTATE 42501, "must be owner") is passed over and leaves the marks unkept.
void run_mark_statement(Engine& engine, const std::string& statement) {
    try {
        run_schema_statement(engine, statement);
    } catch (const DbError& error) {
        if (error.sqlstate() != "42501") throw;
    }
}

void ensure_postgres_marks(Engine& engine, bool create_table) {
    const std::string marks = engine.table(CUSTOMER_SEARCH_MARKS_TABLE);
    const std::string table = engine.table(customers_table_name());
    const std::string function = engine.table(customers_table_name() + "_search_mark");
    const std::string body =
        fmt::format(fmt::runtime(POSTGRES_MARK_BODY), fmt::arg("marks", marks));
    std::vector<std::string> statements;
    if (create_table) {
        statements.push_back("CREATE TABLE IF NOT EXISTS " + marks +
                             " (\n\tcustomer_id BIGINT NOT NULL PRIMARY KEY,\n\towner_id BIGINT "
                             "NOT NULL,\n\tchanged BIGINT NOT NULL\n)");
        statements.push_back("CREATE INDEX IF NOT EXISTS ix_" +
                             std::string(CUSTOMER_SEARCH_MARKS_TABLE) + "_owner ON " + marks +
                             " (owner_id, changed)");
    }
    {
        DbSession session = engine.session();
        // A function is replaced only when its body differs (no table lock); a trigger is
        // made only when missing, since making one locks its table against writers.
        if (postgres_function_body(session, function) != "\n" + body + "\n")
            statements.push_back("CREATE OR REPLACE FUNCTION " + function +
                                 "() RETURNS trigger LANGUAGE plpgsql AS $mark$\n" + body +
                                 "\n$mark$");
        for (const auto& event : MARK_EVENTS) {
            const std::string name = mark_trigger_name(event);
            if (trigger_exists(session, name, table)) continue;
            statements.push_back(fmt::format(
                fmt::runtime(POSTGRES_MARK_TRIGGER), fmt::arg("trigger", name),
                fmt::arg("event", event.sql), fmt::arg("table", table),
                fmt::arg("transition", event.transition), fmt::arg("function", function)));
        }
    }
    for (const auto& statement : statements) run_mark_statement(engine, statement);
}

void ensure_sqlite_marks(Engine& engine, bool create_table) {
    const std::string marks = engine.table(CUSTOMER_SEARCH_MARKS_TABLE);
    DbSession session = engine.session(Intent::write);
    if (create_table) {
        session.execute("CREATE TABLE IF NOT EXISTS " + marks +
                        " (\n\tcustomer_id INTEGER NOT NULL PRIMARY KEY,\n\towner_id INTEGER NOT "
                        "NULL,\n\tchanged INTEGER NOT NULL\n)");
        session.execute("CREATE INDEX IF NOT EXISTS ix_" +
                        std::string(CUSTOMER_SEARCH_MARKS_TABLE) + "_owner ON " + marks +
                        " (owner_id, changed)");
    }
    for (const auto& event : MARK_EVENTS) {
        const std::string name = mark_trigger_name(event);
        remake_sqlite_trigger(session, name,
                              fmt::format(fmt::runtime(SQLITE_MARK_TRIGGER),
                                          fmt::arg("trigger", name), fmt::arg("event", event.sql),
                                          fmt::arg("table", engine.table(customers_table_name())),
                                          fmt::arg("marks", marks), fmt::arg("row", event.row)));
    }
    session.commit();
}

// The engines on which every trigger of the marks was found.
struct KeptMarks {
    std::mutex mutex;
    std::set<std::uint64_t> engines;
};
KeptMarks& kept_marks() {
    static KeptMarks kept;
    return kept;
}

}  // namespace

const std::vector<std::string>& customer_search_mark_tables(Dialect) {
    static const std::vector<std::string> tables{std::string(CUSTOMER_SEARCH_MARKS_TABLE)};
    return tables;
}

void ensure_customer_search_marks(Engine& engine) {
    bool create_table = false;
    {
        DbSession session = engine.session();
        create_table = !table_exists(session, CUSTOMER_SEARCH_MARKS_TABLE);
    }
    if (engine.dialect() == Dialect::postgresql)
        ensure_postgres_marks(engine, create_table);
    else
        ensure_sqlite_marks(engine, create_table);
}

bool customer_search_marks_kept(DbSession& session) {
    const std::uint64_t engine = session.engine().serial();
    {
        std::lock_guard lock(kept_marks().mutex);
        if (kept_marks().engines.contains(engine)) return true;
    }
    const std::string customers = session.engine().table(customers_table_name());
    for (const auto& event : MARK_EVENTS)
        if (!trigger_exists(session, mark_trigger_name(event), customers)) return false;
    std::lock_guard lock(kept_marks().mutex);
    kept_marks().engines.insert(engine);
    return true;
}

std::optional<std::int64_t> customer_search_marks_horizon(DbSession& session, RecordId owner) {
    if (session.dialect() == Dialect::postgresql) {
        const PostgresHorizon horizon = postgres_search_horizon(session);
        if (horizon.has_transaction_id) return std::nullopt;
        return horizon.oldest_running;
    }
    if (session.has_written()) return std::nullopt;
    return next_customer_search_mark(session, owner);
}

std::vector<RecordId> customers_marked_since(DbSession& session, RecordId owner,
                                             std::int64_t since) {
    std::vector<RecordId> ids = customer_ids_marked_since(session, owner, since);
    // Sorted here: the index is read by change, and a sort in the statement would read
    // every row first anyway.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string customer_match_key(std::string_view text) { return match_key(text); }

std::string customer_name_key(std::string_view name) {
    return data_key_digest(std::string(MATCH_KEY_MARK) + customer_match_key(name));
}

void refresh_customer_name_keys(Engine& engine) {
    key_rows(engine, true);
    // Keys made under another data key (a database brought from elsewhere) would never
    // match again: the newest rows tell.
    bool fit = true;
    {
        DbSession session = engine.session();
        for (const auto& row : newest_customer_names(session, KEY_SAMPLE))
            fit = fit && row.name_key == customer_name_key(stored_name(row));
    }
    if (!fit) key_rows(engine, false);
}

}  // namespace zelmo::core
