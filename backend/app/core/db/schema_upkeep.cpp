#include "app/core/db/schema_upkeep.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "app/core/db/engine.h"
#include "app/core/db/schema.h"
#include "app/core/db/upkeep_marks.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {
namespace {

std::vector<std::string> build_statements() {
    std::vector<std::string> s;
    auto add_column = [&s](std::string_view table, std::string_view column,
                           std::string_view definition) {
        s.push_back("ALTER TABLE " + std::string(table) + " ADD COLUMN IF NOT EXISTS " +
                    std::string(column) + " " + std::string(definition));
    };
    auto index = [&s](std::string_view name, std::string_view table, std::string_view columns,
                      bool unique = false) {
        s.push_back(std::string(unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") +
                    " IF NOT EXISTS " + std::string(name) + " ON " + std::string(table) + " (" +
                    std::string(columns) + ")");
    };
    // 1-4
    add_column("users", "email_encrypted", "TEXT");
    add_column("users", "keycloak_sub", "VARCHAR(255)");
    add_column("users", "auth_provider", "VARCHAR(32) DEFAULT 'local' NOT NULL");
    index("ix_users_keycloak_sub", "users", "keycloak_sub", true);
    // 5-9
    for (auto c :
         {"curve_method_encrypted", "calculation_mode_encrypted", "decimal_places_encrypted",
          "calculation_unit_encrypted", "count_partial_unit_encrypted"})
        add_column("calculation_parameters", c, "TEXT");
    // 10-16
    for (auto c : {"category_encrypted", "decimal_places_encrypted", "calculation_unit_encrypted",
                   "count_partial_unit_encrypted", "formula_type_encrypted",
                   "formula_config_encrypted", "subparameters_encrypted"})
        add_column("zavovez_calculation_parameters", c, "TEXT");
    // 17-19
    add_column("zavovez_calculation_parameters", "parameter_role",
               "VARCHAR(24) DEFAULT 'calculation' NOT NULL");
    add_column("zavovez_calculation_parameters", "information_value_encrypted", "TEXT");
    add_column("zavovez_calculation_parameters", "linked_parameter_id", "INTEGER");
    // 20-24
    for (auto c : {"name_index", "category_index", "type_index", "search_index"})
        add_column("zavovez_calculation_parameters", c, "TEXT");
    add_column("zavovez_calculation_parameters", "search_index_version",
               "INTEGER DEFAULT 0 NOT NULL");
    // 25
    s.push_back(
        "ALTER TABLE zavovez_calculation_parameters ALTER COLUMN search_index_version SET DEFAULT "
        "0");
    // 26-27
    add_column("zavovez_calculation_parameters", "category_label", "TEXT");
    add_column("zavovez_calculation_parameters", "type_label", "TEXT");
    // 28-31
    index("ix_zavovez_parameters_owner_active_category_index", "zavovez_calculation_parameters",
          "owner_id, is_active, category_index");
    index("ix_zavovez_parameters_owner_active_type_index", "zavovez_calculation_parameters",
          "owner_id, is_active, type_index");
    index("ix_zavovez_parameters_owner_active_name_index", "zavovez_calculation_parameters",
          "owner_id, is_active, name_index");
    index("ix_zavovez_parameters_owner_active_created_id", "zavovez_calculation_parameters",
          "owner_id, is_active, created_at DESC, id DESC");
    // 32-33
    index("ix_zavovez_points_parameter_id", "zavovez_curve_points", "parameter_id");
    index("ix_zavovez_products_owner_active_name_created", "zavovez_calculation_products",
          "owner_id, is_active, name_index, created_at DESC");
    // 34-36
    s.push_back(
        "CREATE TABLE IF NOT EXISTS text_templates (id SERIAL PRIMARY KEY, owner_id INTEGER "
        "REFERENCES users(id) "
        "ON DELETE CASCADE, name_encrypted TEXT NOT NULL, body_encrypted TEXT NOT NULL, is_active "
        "BOOLEAN DEFAULT "
        "TRUE NOT NULL, created_at TIMESTAMP DEFAULT now() NOT NULL)");
    index("ix_text_templates_owner_id", "text_templates", "owner_id");
    s.push_back(
        "CREATE TABLE IF NOT EXISTS pdf_settings (id SERIAL PRIMARY KEY, owner_id INTEGER UNIQUE "
        "REFERENCES "
        "users(id) ON DELETE CASCADE, logo_filename_encrypted TEXT, logo_mime_encrypted TEXT, "
        "logo_data_encrypted "
        "TEXT, logo_position VARCHAR(32) DEFAULT 'top_right' NOT NULL, logo_width_mm_encrypted "
        "TEXT, font_family "
        "VARCHAR(64) DEFAULT 'ArialNarrow' NOT NULL, custom_font_filename_encrypted TEXT, "
        "custom_font_data_encrypted "
        "TEXT, title_size_encrypted TEXT, heading_size_encrypted TEXT, body_size_encrypted TEXT, "
        "table_size_encrypted TEXT, document_options_encrypted TEXT, quote_template_id INTEGER "
        "REFERENCES "
        "text_templates(id) ON DELETE SET NULL, created_at TIMESTAMP DEFAULT now() NOT NULL)");
    // 37-41
    add_column("zavovez_pdf_settings", "document_options_encrypted", "TEXT");
    add_column("zavovez_quotes", "details_encrypted", "TEXT");
    add_column("zavovez_description_parameters", "sort_order", "INTEGER DEFAULT 0 NOT NULL");
    add_column("zavovez_description_parameters", "default_elements_encrypted", "TEXT");
    add_column("zavovez_quotes", "customer_id",
               "INTEGER REFERENCES zavovez_customers(id) ON DELETE SET NULL");
    // 42-50
    index("ix_zavovez_customers_owner_id", "zavovez_customers", "owner_id");
    add_column("zavovez_calculation_categories", "name_index", "TEXT");
    add_column("zavovez_calculation_subcategories", "category_index", "TEXT");
    add_column("zavovez_calculation_subcategories", "name_index", "TEXT");
    index("ix_zavovez_calculation_categories_owner_id", "zavovez_calculation_categories",
          "owner_id");
    index("ix_zavovez_categories_owner_name_index", "zavovez_calculation_categories",
          "owner_id, name_index");
    index("ix_zavovez_calculation_subcategories_owner_id", "zavovez_calculation_subcategories",
          "owner_id");
    index("ix_zavovez_subcategories_owner_category_index", "zavovez_calculation_subcategories",
          "owner_id, category_index");
    index("ix_zavovez_document_presets_owner_id", "zavovez_document_presets", "owner_id");
    // 51-60
    for (auto c : {"item_number_encrypted", "name_index", "item_number_index", "search_index",
                   "price_source_encrypted", "base_quantity_encrypted"})
        add_column("zavovez_calculation_products", c, "TEXT");
    index("ix_zavovez_calculation_products_owner_id", "zavovez_calculation_products", "owner_id");
    index("ix_zavovez_products_owner_active_name_index", "zavovez_calculation_products",
          "owner_id, is_active, name_index");
    index("ix_zavovez_products_owner_active_item_number_index", "zavovez_calculation_products",
          "owner_id, is_active, item_number_index");
    index("ix_zavovez_calculation_product_parameters_owner_id",
          "zavovez_calculation_product_parameters", "owner_id");
    // 61-64
    index("ix_zavovez_work_orders_owner_id", "zavovez_work_orders", "owner_id");
    index("ix_zavovez_invoices_owner_id", "zavovez_invoices", "owner_id");
    s.push_back(
        "CREATE TABLE IF NOT EXISTS zavovez_pricing_history (id SERIAL PRIMARY KEY, owner_id "
        "INTEGER REFERENCES "
        "zavovez_users(id) ON DELETE CASCADE, label_encrypted TEXT NOT NULL, source_encrypted "
        "TEXT, "
        "snapshot_encrypted TEXT NOT NULL, created_at TIMESTAMP DEFAULT now() NOT NULL)");
    index("ix_zavovez_pricing_history_owner_id", "zavovez_pricing_history", "owner_id");
    // 65-68: document numbering relies on these
    index("ix_zavovez_quotes_owner_number", "zavovez_quotes", "owner_id, number", true);
    index("ix_zavovez_invoices_owner_number", "zavovez_invoices", "owner_id, number", true);
    index("ix_zavovez_delivery_notes_owner_number", "zavovez_delivery_notes", "owner_id, number",
          true);
    index("ix_zavovez_work_orders_owner_number", "zavovez_work_orders", "owner_id, number", true);
    return s;
}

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

void add_sqlite_column(Engine& engine, const AddColumn& statement) {
    DbSession session = engine.session();
    auto found =
        session.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = :name",
                      {{"name", statement.table}});
    if (found.empty()) return;
    const std::string quoted_table = "\"" + statement.table + "\"";
    for (const auto& row : session.query("PRAGMA table_info(" + quoted_table + ")"))
        if (row.text(1) == statement.column) return;
    session.execute("ALTER TABLE " + quoted_table + " ADD COLUMN \"" + statement.column + "\" " +
                    statement.definition);
    session.commit();
}

// How long a schema statement waits for a table's lock before it gives way and tries
// again, and how often; a start beside a long reader waits, the running processes do not.
constexpr std::string_view SCHEMA_LOCK_TIMEOUT = "2s";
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

bool relation_exists(DbSession& session, const std::string& name) {
    const auto row = session.query_one("SELECT to_regclass(:name) IS NOT NULL", {{"name", name}});
    return row && row->flag(0).value_or(false);
}

bool column_exists(DbSession& session, const std::string& table, const std::string& column) {
    return session
        .query_one(
            "SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass(:t) AND attname = :c AND "
            "NOT attisdropped",
            {{"t", table}, {"c", column}})
        .has_value();
}

// Whether the statement would change anything, asked of the catalogue first: a column
// statement takes its table's strongest lock even when the column is there.
bool postgres_statement_needed(DbSession& session, std::string_view statement) {
    if (auto add = parse_add_column(statement))
        return relation_exists(session, add->table) &&
               !column_exists(session, add->table, add->column);
    const auto words = words_of(statement);
    auto word = [&](std::size_t i) { return i < words.size() ? upper(words[i]) : std::string(); };
    // CREATE [UNIQUE] INDEX IF NOT EXISTS name ON table (...)
    if (word(0) == "CREATE" && (word(1) == "INDEX" || word(2) == "INDEX")) {
        const std::size_t at = word(1) == "INDEX" ? 2 : 3;
        if (word(at) == "IF" && word(at + 3) == "ON")
            return !relation_exists(session, words[at + 2]) &&
                   relation_exists(session, words[at + 4]);
        return true;
    }
    // CREATE TABLE IF NOT EXISTS name (...)
    if (word(0) == "CREATE" && word(1) == "TABLE" && word(2) == "IF" && words.size() > 5) {
        std::string name = words[5];
        if (const auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
        return !relation_exists(session, name);
    }
    // ALTER TABLE name ALTER COLUMN column SET DEFAULT value
    if (word(0) == "ALTER" && word(1) == "TABLE" && word(3) == "ALTER" && word(4) == "COLUMN" &&
        word(6) == "SET" && word(7) == "DEFAULT" && words.size() == 9) {
        if (!relation_exists(session, words[2])) return false;
        const auto row = session.query_one(
            "SELECT pg_get_expr(d.adbin, d.adrelid) FROM pg_attrdef d JOIN pg_attribute a ON "
            "a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = to_regclass(:t) AND "
            "a.attname = :c",
            {{"t", words[2]}, {"c", words[5]}});
        return !row || row->text(0) != words[8];
    }
    return true;
}

}  // namespace

const std::vector<std::string>& optional_schema_statements() {
    static const std::vector<std::string> statements = build_statements();
    return statements;
}

const std::vector<std::string>& customer_name_key_statements() {
    static const std::vector<std::string> statements = {
        "ALTER TABLE zavovez_customers ADD COLUMN IF NOT EXISTS name_key VARCHAR(64)",
        "ALTER TABLE zavovez_customers_versions ADD COLUMN IF NOT EXISTS name_key VARCHAR(64)",
        // With the active flag and the list order, so SQLite never prefers the list's
        // index (a scan of the owner's customers) for the match.
        "CREATE INDEX IF NOT EXISTS ix_zavovez_customers_owner_name_key ON zavovez_customers "
        "(owner_id, name_key, is_active, created_at DESC, id DESC)",
    };
    return statements;
}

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
    const auto stored = session.query_one(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = :name", {{"name", name}});
    if (stored && stored->text(0) == create) return;
    if (stored) session.execute("DROP TRIGGER \"" + name + "\"");
    session.execute(create);
}

void run_schema_statement(Engine& engine, std::string_view statement) {
    for (int attempt = 1;; ++attempt) {
        try {
            DbSession session = engine.session(Intent::write);
            if (engine.dialect() == Dialect::postgresql)
                session.execute("SET LOCAL lock_timeout = '" + std::string(SCHEMA_LOCK_TIMEOUT) +
                                "'");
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
    holder_->session.query("SELECT 1 FROM pg_advisory_xact_lock(:key)",
                           {{"key", SCHEMA_UPKEEP_LOCK_KEY}});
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
    if (dialect == Dialect::postgresql)
        return {"zavovez_ended_sessions", std::string(UPKEEP_MARKS_TABLE),
                "zavovez_signin_attempts", std::string(CATALOGUE_CHANGES_TABLE),
                std::string(QUOTE_CHANGES_TABLE)};
    return {"zavovez_ended_sessions", std::string(UPKEEP_MARKS_TABLE), "zavovez_signin_attempts"};
}

void ensure_shared_state_tables(Engine& engine) {
    const bool postgres = engine.dialect() == Dialect::postgresql;
    const std::string timestamp = "TIMESTAMP";
    DbSession session = engine.session();
    std::vector<std::string> statements;
    if (!table_exists(session, "zavovez_ended_sessions")) {
        statements.push_back("CREATE TABLE IF NOT EXISTS " +
                             engine.table("zavovez_ended_sessions") +
                             " (session_id VARCHAR(64) NOT NULL PRIMARY KEY, ended_until " +
                             timestamp + " NOT NULL)");
    }
    if (!table_exists(session, UPKEEP_MARKS_TABLE)) {
        statements.push_back("CREATE TABLE IF NOT EXISTS " + engine.table(UPKEEP_MARKS_TABLE) +
                             " (name VARCHAR(64) NOT NULL PRIMARY KEY, version INTEGER NOT NULL)");
    }
    if (!table_exists(session, "zavovez_signin_attempts")) {
        // Counts that a crash of PostgreSQL may lose: unlogged there, so a flood writes no WAL.
        statements.push_back(std::string(postgres ? "CREATE UNLOGGED TABLE" : "CREATE TABLE") +
                             " IF NOT EXISTS " + engine.table("zavovez_signin_attempts") +
                             " (rule VARCHAR(16) NOT NULL, key VARCHAR(80) NOT NULL, failures "
                             "INTEGER NOT NULL DEFAULT 0, pending INTEGER NOT NULL DEFAULT 0, "
                             "pending_since DOUBLE PRECISION NOT NULL DEFAULT 0, last_failure "
                             "DOUBLE PRECISION NOT NULL DEFAULT 0, blocked_until DOUBLE PRECISION "
                             "NOT NULL DEFAULT 0, refusal_told BOOLEAN NOT NULL DEFAULT FALSE, "
                             "PRIMARY KEY (rule, key))");
    }
    if (postgres && !table_exists(session, CATALOGUE_CHANGES_TABLE)) {
        statements.push_back(
            "CREATE TABLE IF NOT EXISTS " + engine.table(CATALOGUE_CHANGES_TABLE) +
            " (owner_id INTEGER NOT NULL PRIMARY KEY, changed_by BIGINT NOT NULL)");
    }
    if (postgres && !table_exists(session, QUOTE_CHANGES_TABLE)) {
        statements.push_back(
            "CREATE TABLE IF NOT EXISTS " + engine.table(QUOTE_CHANGES_TABLE) +
            " (owner_id INTEGER NOT NULL PRIMARY KEY, changed_by BIGINT NOT NULL)");
    }
    if (postgres) {
        // Every change of a parameter, category or subcategory, and of a curve point (whose
        // parameter names the owner), marks its owner's row with the changing transaction
        // (once per transaction: later rows find it marked). The bodies hold no colon, so
        // they pass the placeholder rewriting unchanged.
        auto mark_in = [&](std::string_view table, const std::string& owner) {
            return "INSERT INTO " + engine.table(table) + " AS c (owner_id, changed_by) " + owner +
                   " ON CONFLICT (owner_id) DO UPDATE SET changed_by = "
                   "EXCLUDED.changed_by WHERE c.changed_by <> EXCLUDED.changed_by;\n";
        };
        auto mark_of = [&](const std::string& owner) {
            return mark_in(CATALOGUE_CHANGES_TABLE, owner);
        };
        auto quote_mark_of = [&](const std::string& owner) {
            return mark_in(QUOTE_CHANGES_TABLE, owner);
        };
        auto owner_row = [](std::string_view owner) {
            return "VALUES (" + std::string(owner) + ", txid_current())";
        };
        const std::string parameters = engine.table("zavovez_calculation_parameters");
        auto parameter_owner = [&](std::string_view parameter_id) {
            return "SELECT p.owner_id, txid_current() FROM " + parameters +
                   " p WHERE p.id = " + std::string(parameter_id) + " AND p.owner_id IS NOT NULL";
        };
        struct Marking {
            std::string function;
            std::string body;
            std::vector<std::string_view> tables;
            std::string trigger_suffix;
        };
        const std::vector<Marking> markings = {
            {engine.table("zavovez_parameters_changed"),
             "\nBEGIN\n"
             "IF TG_OP <> 'INSERT' AND OLD.owner_id IS NOT NULL THEN\n" +
                 mark_of(owner_row("OLD.owner_id")) +
                 "END IF;\n"
                 "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF;\n"
                 "IF NEW.owner_id IS NOT NULL AND (TG_OP = 'INSERT' OR NEW.owner_id IS DISTINCT "
                 "FROM OLD.owner_id) THEN\n" +
                 mark_of(owner_row("NEW.owner_id")) +
                 "END IF;\n"
                 "RETURN NEW;\nEND\n",
             {"zavovez_calculation_parameters", "zavovez_calculation_categories",
              "zavovez_calculation_subcategories"},
             // Named when it sent a notice; making it anew would lock the table.
             "_notice"},
            // A point moved to another parameter marks both owners. A point deleted with its
            // parameter finds no owner: the parameter's own trigger marks it.
            {engine.table("zavovez_points_changed"),
             "\nBEGIN\n"
             "IF TG_OP <> 'INSERT' THEN\n" +
                 mark_of(parameter_owner("OLD.parameter_id")) +
                 "END IF;\n"
                 "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF;\n"
                 "IF TG_OP = 'INSERT' OR NEW.parameter_id IS DISTINCT FROM OLD.parameter_id "
                 "THEN\n" +
                 mark_of(parameter_owner("NEW.parameter_id")) +
                 "END IF;\n"
                 "RETURN NEW;\nEND\n",
             {CURVE_POINTS_TABLE},
             std::string(CATALOGUE_CHANGE_TRIGGER_SUFFIX)},
            {engine.table("zavovez_quotes_changed"),
             "\nBEGIN\n"
             "IF TG_OP <> 'INSERT' AND OLD.owner_id IS NOT NULL THEN\n" +
                 quote_mark_of(owner_row("OLD.owner_id")) +
                 "END IF;\n"
                 "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF;\n"
                 "IF NEW.owner_id IS NOT NULL AND (TG_OP = 'INSERT' OR NEW.owner_id IS DISTINCT "
                 "FROM OLD.owner_id) THEN\n" +
                 quote_mark_of(owner_row("NEW.owner_id")) +
                 "END IF;\n"
                 "RETURN NEW;\nEND\n",
             {QUOTES_TABLE},
             std::string(CATALOGUE_CHANGE_TRIGGER_SUFFIX)},
        };
        for (const Marking& marking : markings) {
            // Replaced when its body differs (an older one sent a notice): no table lock.
            const auto stored =
                session.query_one("SELECT prosrc FROM pg_proc WHERE oid = to_regprocedure(:f)",
                                  {{"f", marking.function + "()"}});
            if (!stored || stored->text(0) != marking.body)
                statements.push_back("CREATE OR REPLACE FUNCTION " + marking.function +
                                     "() RETURNS trigger LANGUAGE plpgsql AS $mark$" +
                                     marking.body + "$mark$");
            for (std::string_view table : marking.tables) {
                // Asked of the catalogue first: making a trigger locks its table.
                const std::string trigger = std::string(table) + marking.trigger_suffix;
                const bool present =
                    session
                        .query_one(
                            "SELECT 1 FROM pg_trigger WHERE tgname = :name AND tgrelid = "
                            "to_regclass(:t)",
                            {{"name", trigger}, {"t", engine.table(table)}})
                        .has_value();
                if (!present)
                    statements.push_back("CREATE OR REPLACE TRIGGER " + trigger +
                                         " AFTER INSERT OR UPDATE OR DELETE ON " +
                                         engine.table(table) + " FOR EACH ROW EXECUTE FUNCTION " +
                                         marking.function + "()");
            }
        }
    }
    session.close();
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
