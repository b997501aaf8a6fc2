#include "app/core/db/schema_upkeep.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "app/core/db/catalogue_queries.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema.h"
#include "app/core/db/shared_state_queries.h"
#include "app/core/db/upkeep_queries.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {
namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct AddColumn {
    std::string table, column, definition;
};

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// ALTER TABLE <name> ADD COLUMN IF NOT EXISTS <name> <definition>, keywords in any case.
std::optional<AddColumn> parse_add_column(std::string_view statement) {
    const std::string text(trim_ascii(statement));
    std::size_t pos = 0;
    auto skip_blanks = [&] {
        std::size_t start = pos;
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        return pos > start;
    };
    auto keyword = [&](std::string_view word) {
        if (upper(std::string_view(text).substr(pos, word.size())) != word) return false;
        pos += word.size();
        return true;
    };
    auto name = [&]() -> std::optional<std::string> {
        if (pos >= text.size() || !is_name_start(text[pos])) return std::nullopt;
        std::size_t start = pos;
        while (pos < text.size() && is_name_char(text[pos])) ++pos;
        return text.substr(start, pos - start);
    };
    if (!keyword("ALTER") || !skip_blanks() || !keyword("TABLE") || !skip_blanks())
        return std::nullopt;
    auto table = name();
    if (!table || !skip_blanks() || !keyword("ADD") || !skip_blanks() || !keyword("COLUMN") ||
        !skip_blanks() || !keyword("IF") || !skip_blanks() || !keyword("NOT") || !skip_blanks() ||
        !keyword("EXISTS") || !skip_blanks())
        return std::nullopt;
    auto column = name();
    if (!column || !skip_blanks()) return std::nullopt;
    std::string definition = text.substr(pos);
    if (definition.empty()) return std::nullopt;
    return AddColumn{*table, *column, definition};
}

bool ignorable(const std::exception& error) {
    if (auto db = dynamic_cast<const DbError*>(&error); db && !db->sqlstate().empty()) {
        static const char* const states[] = {
            "42501",  // insufficient_privilege (also "must be owner")
            "42P01",  // undefined_table
            "42703",  // undefined_column
            "42704",  // undefined_object
            "3F000",  // invalid_schema_name
            "42883",  // undefined_function
        };
        const std::string& state = db->sqlstate();
        for (auto s : states)
            if (state == s) return true;
    }
    const std::string text = error.what();
    for (auto part : {"InsufficientPrivilege", "must be owner", "UndefinedTable", "does not exist"})
        if (text.find(part) != std::string::npos) return true;
    return ascii_lower(text).find("no such table") != std::string::npos;
}

std::string quoted_name(std::string_view name) { return "\"" + std::string(name) + "\""; }

void add_sqlite_column(Engine& engine, const AddColumn& statement) {
    DbSession session = engine.session();
    if (!sqlite_table_named(session, statement.table)) return;
    const std::string quoted_table = quoted_name(statement.table);
    for (const auto& row : session.query(sqlite_table_info_sql(quoted_table)))
        if (row.text(1) == statement.column) return;
    session.execute(
        sqlite_add_column_sql(quoted_table, quoted_name(statement.column), statement.definition));
    session.commit();
}

// How often a schema statement tries again after its lock timeout
// (SET_SCHEMA_LOCK_TIMEOUT); a start beside a long reader waits, the running processes do not.
constexpr int SCHEMA_LOCK_TRIES = 60;
// The one advisory lock of the schema upkeep ("zelmo" and 1).
constexpr std::int64_t SCHEMA_UPKEEP_LOCK_KEY = 0x7a656c6d6f01;

bool lock_not_available(const DbError& error) {
    return error.sqlstate() == "55P03" || error.sqlstate() == "40P01";
}

std::vector<std::string> words_of(std::string_view statement) {
    std::vector<std::string> words;
    std::istringstream in{std::string(statement)};
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Whether the statement would change anything, asked of the catalogue first: a column
// statement takes its table's strongest lock even when the column is there.
bool postgres_statement_needed(DbSession& session, std::string_view statement) {
    if (auto add = parse_add_column(statement))
        return postgres_relation_exists(session, add->table) &&
               !postgres_column_exists(session, add->table, add->column);
    const auto words = words_of(statement);
    auto word = [&](std::size_t i) { return i < words.size() ? upper(words[i]) : std::string(); };
    // CREATE [UNIQUE] INDEX IF NOT EXISTS name ON table (...)
    if (word(0) == "CREATE" && (word(1) == "INDEX" || word(2) == "INDEX")) {
        const std::size_t at = word(1) == "INDEX" ? 2 : 3;
        if (word(at) == "IF" && word(at + 3) == "ON")
            return !postgres_relation_exists(session, words[at + 2]) &&
                   postgres_relation_exists(session, words[at + 4]);
        return true;
    }
    // CREATE TABLE IF NOT EXISTS name (...)
    if (word(0) == "CREATE" && word(1) == "TABLE" && word(2) == "IF" && words.size() > 5) {
        std::string name = words[5];
        if (const auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
        return !postgres_relation_exists(session, name);
    }
    // ALTER TABLE name ALTER COLUMN column SET DEFAULT value
    if (word(0) == "ALTER" && word(1) == "TABLE" && word(3) == "ALTER" && word(4) == "COLUMN" &&
        word(6) == "SET" && word(7) == "DEFAULT" && words.size() == 9) {
        if (!postgres_relation_exists(session, words[2])) return false;
        const auto stored = postgres_column_default(session, words[2], words[5]);
        return !stored || *stored != words[8];
    }
    return true;
}

// The shared tables that the catalogue lacks, made where they are missing.
std::vector<std::string> missing_shared_state_tables(DbSession& session) {
    Engine& engine = session.engine();
    std::vector<std::string> statements;
    for (const SharedStateTable& table : shared_state_table_list()) {
        if (table.postgres_only && engine.dialect() != Dialect::postgresql) continue;
        if (table_exists(session, table.name)) continue;
        statements.push_back(
            create_shared_state_table_sql(table, engine.table(table.name), engine.dialect()));
    }
    return statements;
}

// A function that marks each change of the tables' rows in a changes table, and the
// trigger of each table that calls it (named with the suffix); or, `at_commit`, the deferred
// trigger of a pending-marks table that turns its rows into marks (shared_state_queries.h).
struct ChangeMarking {
    std::string function;
    std::string body;
    std::vector<std::string_view> tables;
    std::string_view trigger_suffix;
    bool at_commit = false;
};

// The deferred triggers first: a row trigger that notes a pending mark never runs without
// the trigger that applies it.
std::vector<ChangeMarking> change_markings(Engine& engine) {
    const std::string catalogue_pending = engine.table(CATALOGUE_PENDING_MARKS_TABLE);
    const std::string quote_pending = engine.table(QUOTE_PENDING_MARKS_TABLE);
    const std::string counts = engine.table("zavovez_owner_counts");
    return {
        {engine.table("zavovez_catalogue_marks_applied"),
         apply_pending_mark_body(catalogue_pending, engine.table(CATALOGUE_CHANGES_TABLE), counts),
         {CATALOGUE_PENDING_MARKS_TABLE},
         PENDING_MARKS_APPLY_SUFFIX,
         true},
        {engine.table("zavovez_quote_marks_applied"),
         apply_pending_mark_body(quote_pending, engine.table(QUOTE_CHANGES_TABLE), counts),
         {QUOTE_PENDING_MARKS_TABLE},
         PENDING_MARKS_APPLY_SUFFIX,
         true},
        {engine.table("zavovez_parameters_changed"),
         owner_change_mark_body(catalogue_pending),
         {"zavovez_calculation_parameters", "zavovez_calculation_categories",
          "zavovez_calculation_subcategories"},
         // Named when it sent a notice; making it anew would lock the table.
         "_notice"},
        {engine.table("zavovez_points_changed"),
         point_change_mark_body(catalogue_pending, engine.table("zavovez_calculation_parameters")),
         {CURVE_POINTS_TABLE},
         CATALOGUE_CHANGE_TRIGGER_SUFFIX},
        {engine.table("zavovez_quotes_changed"),
         owner_change_mark_body(quote_pending),
         {QUOTES_TABLE, WORK_ORDERS_TABLE, DELIVERY_NOTES_TABLE},
         CATALOGUE_CHANGE_TRIGGER_SUFFIX},
    };
}

// PostgreSQL: a marking function is replaced when its body differs (an older one sent a
// notice or wrote the mark itself), which takes no table lock; a trigger is made only when
// missing, since making one locks its table.
std::vector<std::string> change_mark_statements(DbSession& session) {
    Engine& engine = session.engine();
    std::vector<std::string> statements;
    for (const ChangeMarking& marking : change_markings(engine)) {
        if (postgres_function_differs(session, marking.function, marking.body))
            statements.push_back(create_change_mark_function_sql(marking.function, marking.body));
        for (std::string_view table : marking.tables) {
            const std::string trigger = std::string(table) + std::string(marking.trigger_suffix);
            if (postgres_trigger_bound(session, trigger, engine.table(table))) continue;
            statements.push_back(marking.at_commit
                                     ? create_apply_pending_mark_trigger_sql(
                                           trigger, engine.table(table), marking.function)
                                     : create_change_mark_trigger_sql(trigger, engine.table(table),
                                                                      marking.function));
        }
    }
    return statements;
}

}  // namespace

void run_optional_schema_statement(Engine& engine, std::string_view statement) {
    if (engine.dialect() == Dialect::sqlite) {
        if (auto add = parse_add_column(statement)) {
            add_sqlite_column(engine, *add);  // errors here end the start
            return;
        }
        const std::string head = upper(trim_ascii(statement));
        if (head.rfind("ALTER TABLE", 0) == 0 && head.find("ALTER COLUMN") != std::string::npos)
            return;
        if (head.rfind("CREATE TABLE", 0) == 0) return;
    }
    try {
        if (engine.dialect() == Dialect::postgresql) {
            DbSession session = engine.session();
            const bool needed = postgres_statement_needed(session, statement);
            session.close();
            if (!needed) return;
        }
        run_schema_statement(engine, statement);
    } catch (const std::exception& error) {
        if (!ignorable(error)) throw;
    }
}

void remake_sqlite_trigger(DbSession& session, const std::string& name, const std::string& create) {
    const auto stored = sqlite_trigger_text(session, name);
    if (stored == create) return;
    if (stored) session.execute(drop_sqlite_trigger_sql(quoted_name(name)));
    session.execute(create);
}

void run_schema_statement(Engine& engine, std::string_view statement) {
    for (int attempt = 1;; ++attempt) {
        try {
            DbSession session = engine.session(Intent::write);
            if (engine.dialect() == Dialect::postgresql) session.execute(SET_SCHEMA_LOCK_TIMEOUT);
            session.execute(statement);
            session.commit();
            return;
        } catch (const DbError& error) {
            if (!lock_not_available(error) || attempt >= SCHEMA_LOCK_TRIES) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * std::min(attempt, 10)));
    }
}

struct SchemaUpkeepLock::Holder {
    DbSession session;
};

SchemaUpkeepLock::SchemaUpkeepLock(Engine& engine) {
    if (engine.dialect() != Dialect::postgresql) return;
    holder_ = std::make_unique<Holder>(Holder{engine.session(Intent::write)});
    holder_->session.query(SCHEMA_UPKEEP_LOCK, {{"key", SCHEMA_UPKEEP_LOCK_KEY}});
}

SchemaUpkeepLock::~SchemaUpkeepLock() {
    if (!holder_) return;
    try {
        holder_->session.commit();
    } catch (...) {
        // Closing the session ends the transaction and with it the lock.
    }
}

std::vector<std::string> shared_state_tables(Dialect dialect) {
    std::vector<std::string> names;
    for (const SharedStateTable& table : shared_state_table_list())
        if (dialect == Dialect::postgresql || !table.postgres_only) names.emplace_back(table.name);
    return names;
}

void ensure_shared_state_tables(Engine& engine) {
    std::vector<std::string> statements;
    {
        DbSession session = engine.session();
        statements = missing_shared_state_tables(session);
        if (engine.dialect() == Dialect::postgresql)
            for (auto& statement : change_mark_statements(session))
                statements.push_back(std::move(statement));
    }
    for (const auto& statement : statements) {
        try {
            run_schema_statement(engine, statement);
        } catch (const DbError& error) {
            // A role that may not change what another role made passes over it.
            if (error.sqlstate() != "42501") throw;
        }
    }
}

}  // namespace zelmo::core
