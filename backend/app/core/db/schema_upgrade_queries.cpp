/*
 * Turns two compile-time tables of upgrade steps into SQL text; it opens no connection and runs
 * nothing itself. Small constexpr helpers fill the steps, `statement_of` writes one step as one
 * statement, and `statements_of` does so for a whole table in its order. The two public functions
 * build their list on the first call and hand out the same vector afterwards. Order carries
 * meaning, since a step can rely on an earlier one: `pdf_settings` references `text_templates`,
 * which is made two steps before it.
 */
#include "app/core/db/schema_upgrade_queries.h"

#include <array>
#include <span>
#include <string_view>

#include "app/core/db/schema.h"

namespace zelmo::core {
namespace {

// One step of the upgrade: a column added where it is missing, an index, or a statement
// written out whole.
struct UpgradeStep {
    // Decides how the three texts below are read, so `statement_of` has to handle each value added
    // here.
    enum class Kind { column, index, unique_index, verbatim } kind;
    std::string_view table;       // of the column or the index
    std::string_view name;        // the column or the index; a verbatim statement's text
    // Empty for a verbatim step, as is `table`.
    std::string_view definition;  // the column's type and constraints, the index's columns
};

// The default "TEXT" gives a nullable column, which can be added to a table that already has rows.
// A definition with NOT NULL needs a DEFAULT beside it, as `sort_order` has, because PostgreSQL
// refuses to add such a column to a filled table otherwise.
constexpr UpgradeStep column(std::string_view table, std::string_view name,
                             std::string_view definition = "TEXT") {
    return {UpgradeStep::Kind::column, table, name, definition};
}
// Takes the index name first and the table second, the reverse of `column`. Both are string views,
// so swapped arguments compile and show up only as wrong SQL.
constexpr UpgradeStep index(std::string_view name, std::string_view table,
                            std::string_view columns) {
    // Filled by position, so the arguments change places here to match the field order: kind,
    // table, name, definition.
    return {UpgradeStep::Kind::index, table, name, columns};
}
// Creation fails where the table already holds duplicates, and `run_optional_schema_statement`
// does not ignore that error but throws it on. NULLs count as distinct, so many users may have no
// `keycloak_sub`.
constexpr UpgradeStep unique_index(std::string_view name, std::string_view table,
                                   std::string_view columns) {
    return {UpgradeStep::Kind::unique_index, table, name, columns};
}
// The wording matters beyond the SQL: `postgres_statement_needed` splits it at blanks to see
// whether it can be skipped. The SET DEFAULT step is recognised only with exactly nine words, the
// last being the value, here 0, which is compared with the stored default.
constexpr UpgradeStep verbatim(std::string_view statement) {
    return {UpgradeStep::Kind::verbatim, {}, statement, {}};
}

// The verbatim SET DEFAULT step spells this table name out again, so a change here must be made
// there too.
constexpr std::string_view PARAMETERS = "zavovez_calculation_parameters";
constexpr std::string_view PRODUCTS = "zavovez_calculation_products";

// Steps already done are recognised by name alone. Changing an index's columns or a column's type
// here therefore does nothing to a database that already has that name; an index needs a new name,
// a column a further statement. The numbers in the comments are kept by hand and shift when a step
// is put in between.
constexpr std::array OPTIONAL_STEPS{
    // 1-4
    column("users", "email_encrypted"),
    column("users", "keycloak_sub", "VARCHAR(255)"),
    column("users", "auth_provider", "VARCHAR(32) DEFAULT 'local' NOT NULL"),
    unique_index("ix_users_keycloak_sub", "users", "keycloak_sub"),
    // 5-9
    column("calculation_parameters", "curve_method_encrypted"),
    column("calculation_parameters", "calculation_mode_encrypted"),
    column("calculation_parameters", "decimal_places_encrypted"),
    column("calculation_parameters", "calculation_unit_encrypted"),
    column("calculation_parameters", "count_partial_unit_encrypted"),
    // 10-16
    column(PARAMETERS, "category_encrypted"),
    column(PARAMETERS, "decimal_places_encrypted"),
    column(PARAMETERS, "calculation_unit_encrypted"),
    column(PARAMETERS, "count_partial_unit_encrypted"),
    column(PARAMETERS, "formula_type_encrypted"),
    column(PARAMETERS, "formula_config_encrypted"),
    column(PARAMETERS, "subparameters_encrypted"),
    // 17-19
    column(PARAMETERS, "parameter_role", "VARCHAR(24) DEFAULT 'calculation' NOT NULL"),
    column(PARAMETERS, "information_value_encrypted"),
    column(PARAMETERS, "linked_parameter_id", "INTEGER"),
    // 20-24
    column(PARAMETERS, "name_index"),
    column(PARAMETERS, "category_index"),
    column(PARAMETERS, "type_index"),
    column(PARAMETERS, "search_index"),
    column(PARAMETERS, "search_index_version", "INTEGER DEFAULT 0 NOT NULL"),
    // 25
    verbatim("ALTER TABLE zavovez_calculation_parameters ALTER COLUMN search_index_version SET "
             "DEFAULT 0"),
    // 26-27
    column(PARAMETERS, "category_label"),
    column(PARAMETERS, "type_label"),
    // 28-31
    index("ix_zavovez_parameters_owner_active_category_index", PARAMETERS,
          "owner_id, is_active, category_index"),
    index("ix_zavovez_parameters_owner_active_type_index", PARAMETERS,
          "owner_id, is_active, type_index"),
    index("ix_zavovez_parameters_owner_active_name_index", PARAMETERS,
          "owner_id, is_active, name_index"),
    index("ix_zavovez_parameters_owner_active_created_id", PARAMETERS,
          "owner_id, is_active, created_at DESC, id DESC"),
    // 32-33
    index("ix_zavovez_points_parameter_id", "zavovez_curve_points", "parameter_id"),
    index("ix_zavovez_products_owner_active_name_created", PRODUCTS,
          "owner_id, is_active, name_index, created_at DESC"),
    // 34-36
    verbatim("CREATE TABLE IF NOT EXISTS text_templates (id SERIAL PRIMARY KEY, owner_id INTEGER "
             "REFERENCES users(id) ON DELETE CASCADE, name_encrypted TEXT NOT NULL, "
             "body_encrypted TEXT NOT NULL, is_active BOOLEAN DEFAULT TRUE NOT NULL, created_at "
             "TIMESTAMP DEFAULT now() NOT NULL)"),
    index("ix_text_templates_owner_id", "text_templates", "owner_id"),
    verbatim("CREATE TABLE IF NOT EXISTS pdf_settings (id SERIAL PRIMARY KEY, owner_id INTEGER "
             "UNIQUE REFERENCES users(id) ON DELETE CASCADE, logo_filename_encrypted TEXT, "
             "logo_mime_encrypted TEXT, logo_data_encrypted TEXT, logo_position VARCHAR(32) "
             "DEFAULT 'top_right' NOT NULL, logo_width_mm_encrypted TEXT, font_family "
             "VARCHAR(64) DEFAULT 'ArialNarrow' NOT NULL, custom_font_filename_encrypted TEXT, "
             "custom_font_data_encrypted TEXT, title_size_encrypted TEXT, heading_size_encrypted "
             "TEXT, body_size_encrypted TEXT, table_size_encrypted TEXT, "
             "document_options_encrypted TEXT, quote_template_id INTEGER REFERENCES "
             "text_templates(id) ON DELETE SET NULL, created_at TIMESTAMP DEFAULT now() NOT "
             "NULL)"),
    // 37-41
    column("zavovez_pdf_settings", "document_options_encrypted"),
    column("zavovez_quotes", "details_encrypted"),
    column("zavovez_description_parameters", "sort_order", "INTEGER DEFAULT 0 NOT NULL"),
    column("zavovez_description_parameters", "default_elements_encrypted"),
    column("zavovez_quotes", "customer_id",
           "INTEGER REFERENCES zavovez_customers(id) ON DELETE SET NULL"),
    // 42-50
    index("ix_zavovez_customers_owner_id", "zavovez_customers", "owner_id"),
    column("zavovez_calculation_categories", "name_index"),
    column("zavovez_calculation_subcategories", "category_index"),
    column("zavovez_calculation_subcategories", "name_index"),
    index("ix_zavovez_calculation_categories_owner_id", "zavovez_calculation_categories",
          "owner_id"),
    index("ix_zavovez_categories_owner_name_index", "zavovez_calculation_categories",
          "owner_id, name_index"),
    index("ix_zavovez_calculation_subcategories_owner_id", "zavovez_calculation_subcategories",
          "owner_id"),
    index("ix_zavovez_subcategories_owner_category_index", "zavovez_calculation_subcategories",
          "owner_id, category_index"),
    index("ix_zavovez_document_presets_owner_id", "zavovez_document_presets", "owner_id"),
    // 51-60
    column(PRODUCTS, "item_number_encrypted"),
    column(PRODUCTS, "name_index"),
    column(PRODUCTS, "item_number_index"),
    column(PRODUCTS, "search_index"),
    column(PRODUCTS, "price_source_encrypted"),
    column(PRODUCTS, "base_quantity_encrypted"),
    index("ix_zavovez_calculation_products_owner_id", PRODUCTS, "owner_id"),
    index("ix_zavovez_products_owner_active_name_index", PRODUCTS,
          "owner_id, is_active, name_index"),
    index("ix_zavovez_products_owner_active_item_number_index", PRODUCTS,
          "owner_id, is_active, item_number_index"),
    index("ix_zavovez_calculation_product_parameters_owner_id",
          "zavovez_calculation_product_parameters", "owner_id"),
    // 61-64
    index("ix_zavovez_work_orders_owner_id", "zavovez_work_orders", "owner_id"),
    index("ix_zavovez_invoices_owner_id", "zavovez_invoices", "owner_id"),
    verbatim("CREATE TABLE IF NOT EXISTS zavovez_pricing_history (id SERIAL PRIMARY KEY, "
             "owner_id INTEGER REFERENCES zavovez_users(id) ON DELETE CASCADE, label_encrypted "
             "TEXT NOT NULL, source_encrypted TEXT, snapshot_encrypted TEXT NOT NULL, created_at "
             "TIMESTAMP DEFAULT now() NOT NULL)"),
    index("ix_zavovez_pricing_history_owner_id", "zavovez_pricing_history", "owner_id"),
    // 65-68: document numbering relies on these
    unique_index("ix_zavovez_quotes_owner_number", "zavovez_quotes", "owner_id, number"),
    unique_index("ix_zavovez_invoices_owner_number", "zavovez_invoices", "owner_id, number"),
    unique_index("ix_zavovez_delivery_notes_owner_number", "zavovez_delivery_notes",
                 "owner_id, number"),
    unique_index("ix_zavovez_work_orders_owner_number", "zavovez_work_orders", "owner_id, number"),
};

// For example, `column("users", "email_encrypted")` becomes "ALTER TABLE users ADD COLUMN IF NOT
// EXISTS email_encrypted TEXT".
std::string statement_of(const UpgradeStep& step) {
    switch (step.kind) {
        case UpgradeStep::Kind::column:
            // `parse_add_column` reads exactly this form back, with unquoted names of letters,
            // digits and underscores. SQLite has no IF NOT EXISTS for columns, so a form the
            // parser misses would reach it untranslated and fail as a syntax error.
            return "ALTER TABLE " + std::string(step.table) + " ADD COLUMN IF NOT EXISTS " +
                   std::string(step.name) + " " + std::string(step.definition);
        case UpgradeStep::Kind::index:
        case UpgradeStep::Kind::unique_index:
            // Both index kinds share this path and differ only in the last value, the unique flag.
            return create_index_sql({step.name, step.table, step.definition,
                                     step.kind == UpgradeStep::Kind::unique_index});
        case UpgradeStep::Kind::verbatim:
            break;
    }
    // For a verbatim step `name` holds the whole statement, so it goes out unchanged.
    return std::string(step.name);
}

// The customers' name key, after the list above.
constexpr std::array CUSTOMER_NAME_KEY_STEPS{
    column("zavovez_customers", "name_key", "VARCHAR(64)"),
    column("zavovez_customers_versions", "name_key", "VARCHAR(64)"),
    // With the active flag and the list order, so SQLite never prefers the list's index (a
    // scan of the owner's customers) for the match.
    index("ix_zavovez_customers_owner_name_key", "zavovez_customers",
          "owner_id, name_key, is_active, created_at DESC, id DESC"),
};

// Gives one owned string per step, in the same order. The span lets tables of different lengths
// share this function.
std::vector<std::string> statements_of(std::span<const UpgradeStep> steps) {
    std::vector<std::string> statements;
    for (const UpgradeStep& step : steps) statements.push_back(statement_of(step));
    return statements;
}

}  // namespace

const std::vector<std::string>& optional_schema_statements() {
    // Initialised once, even when several threads call first together, and kept until the process
    // ends, so callers may hold on to the reference.
    static const std::vector<std::string> statements = statements_of(OPTIONAL_STEPS);
    return statements;
}

const std::vector<std::string>& customer_name_key_statements() {
    // The column steps come before the index because it names `name_key`; the other way round, a
    // database without that column would fail on the index with an undefined column, an error that
    // is passed over on PostgreSQL, and stay without it for that run.
    static const std::vector<std::string> statements = statements_of(CUSTOMER_NAME_KEY_STEPS);
    return statements;
}

}  // namespace zelmo::core
