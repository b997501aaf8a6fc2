#include "app/core/db/schema_upkeep.h"

#include <cctype>
#include <optional>

#include "app/core/db/engine.h"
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
    auto found = session.query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name = :name", {statement.table});
    if (found.empty()) return;
    const std::string quoted_table = "\"" + statement.table + "\"";
    for (const auto& row : session.query("PRAGMA table_info(" + quoted_table + ")"))
        if (row.text(1) == statement.column) return;
    session.execute("ALTER TABLE " + quoted_table + " ADD COLUMN \"" + statement.column + "\" " +
                    statement.definition);
    session.commit();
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
        DbSession session = engine.session();
        session.execute(statement);
        session.commit();
    } catch (const std::exception& error) {
        if (!ignorable(error)) throw;
    }
}

}  // namespace zelmo::core
