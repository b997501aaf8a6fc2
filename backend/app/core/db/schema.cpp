#include "app/core/db/schema.h"

#include <stdexcept>

#include "app/core/db/engine.h"

namespace zelmo::core {
namespace {

ColumnDef column(std::string_view name, ColumnType type, bool not_null = false) {
    ColumnDef c;
    c.name = name;
    c.type = type;
    c.not_null = not_null;
    return c;
}
ColumnDef id_column() {
    ColumnDef c = column("id", ColumnType::integer, true);
    c.primary_key = c.indexed = true;
    return c;
}
ColumnDef integer(std::string_view name, bool not_null = false) {
    return column(name, ColumnType::integer, not_null);
}
ColumnDef link(std::string_view name, std::string_view table, std::string_view on_delete,
               bool not_null = false) {
    ColumnDef c = column(name, ColumnType::integer, not_null);
    c.references = table;
    c.on_delete = on_delete;
    return c;
}
ColumnDef owner(bool indexed = false) {
    ColumnDef c = link("owner_id", "zavovez_users", "CASCADE", true);
    c.indexed = indexed;
    return c;
}
ColumnDef enc(std::string_view name, bool not_null = false) {
    ColumnDef c = column(name, ColumnType::text, not_null);
    c.enciphered = true;
    return c;
}
ColumnDef text(std::string_view name) { return column(name, ColumnType::text); }
ColumnDef varchar(std::string_view name, int length, bool not_null) {
    ColumnDef c = column(name, ColumnType::varchar, not_null);
    c.length = length;
    return c;
}
ColumnDef is_active() { return column("is_active", ColumnType::boolean, true); }
ColumnDef created_at() { return column("created_at", ColumnType::datetime, true); }

const TableDef USERS{"zavovez_users",
                     {
                         id_column(),
                         [] {
                             auto c = varchar("username", 100, true);
                             c.unique = c.indexed = true;
                             return c;
                         }(),
                         varchar("password_hash", 255, true),
                         enc("full_name_encrypted", true),
                         enc("email_encrypted"),
                         [] {
                             auto c = varchar("keycloak_sub", 255, false);
                             c.unique = c.indexed = true;
                             return c;
                         }(),
                         varchar("auth_provider", 32, true),
                         varchar("role", 50, true),
                         is_active(),
                         created_at(),
                     }};

const TableDef TEXT_TEMPLATES{"zavovez_text_templates",
                              {
                                  id_column(),
                                  owner(),
                                  enc("name_encrypted", true),
                                  enc("body_encrypted", true),
                                  is_active(),
                                  created_at(),
                              }};

const TableDef PDF_SETTINGS{"zavovez_pdf_settings",
                            {
                                id_column(),
                                [] {
                                    auto c = owner();
                                    c.unique = true;
                                    return c;
                                }(),
                                enc("logo_filename_encrypted"),
                                enc("logo_mime_encrypted"),
                                enc("logo_data_encrypted"),
                                varchar("logo_position", 32, true),
                                enc("logo_width_mm_encrypted"),
                                varchar("font_family", 64, true),
                                enc("custom_font_filename_encrypted"),
                                enc("custom_font_data_encrypted"),
                                enc("title_size_encrypted"),
                                enc("heading_size_encrypted"),
                                enc("body_size_encrypted"),
                                enc("table_size_encrypted"),
                                enc("document_options_encrypted"),
                                link("quote_template_id", "zavovez_text_templates", "SET NULL"),
                                created_at(),
                            }};

const TableDef CATEGORIES{"zavovez_calculation_categories",
                          {
                              id_column(),
                              owner(),
                              enc("name_encrypted", true),
                              text("name_index"),
                              is_active(),
                              created_at(),
                          }};

const TableDef SUBCATEGORIES{"zavovez_calculation_subcategories",
                             {
                                 id_column(),
                                 owner(),
                                 enc("category_encrypted", true),
                                 enc("name_encrypted", true),
                                 text("category_index"),
                                 text("name_index"),
                                 is_active(),
                                 created_at(),
                             }};

const TableDef SUBPARAMETER_PRESETS{"zavovez_calculation_subparameter_presets",
                                    {
                                        id_column(),
                                        owner(true),
                                        enc("value_encrypted", true),
                                        is_active(),
                                        created_at(),
                                    }};

const TableDef DESCRIPTION_PARAMETERS{"zavovez_description_parameters",
                                      {
                                          id_column(),
                                          owner(true),
                                          enc("name_encrypted", true),
                                          enc("default_value_encrypted"),
                                          enc("default_elements_encrypted"),
                                          [] {
                                              auto c = text("name_index");
                                              c.indexed = true;
                                              return c;
                                          }(),
                                          [] {
                                              auto c = integer("sort_order", true);
                                              c.indexed = true;
                                              return c;
                                          }(),
                                          is_active(),
                                          created_at(),
                                      }};

const TableDef PARAMETERS{"zavovez_calculation_parameters",
                          {
                              id_column(),
                              owner(),
                              enc("name_encrypted", true),
                              enc("type_encrypted", true),
                              enc("category_encrypted"),
                              text("name_index"),
                              text("category_index"),
                              text("type_index"),
                              text("search_index"),
                              integer("search_index_version", true),
                              text("category_label"),
                              text("type_label"),
                              enc("unit_label_encrypted", true),
                              enc("value_label_encrypted", true),
                              enc("curve_method_encrypted"),
                              enc("calculation_mode_encrypted"),
                              enc("decimal_places_encrypted"),
                              enc("calculation_unit_encrypted"),
                              enc("count_partial_unit_encrypted"),
                              enc("formula_type_encrypted"),
                              enc("formula_config_encrypted"),
                              enc("subparameters_encrypted"),
                              varchar("parameter_role", 24, true),
                              enc("information_value_encrypted"),
                              integer("linked_parameter_id"),
                              varchar("color", 16, true),
                              is_active(),
                              created_at(),
                          }};

const TableDef CURVE_POINTS{
    "zavovez_curve_points",
    {
        id_column(),
        link("parameter_id", "zavovez_calculation_parameters", "CASCADE", true),
        enc("x_encrypted", true),
        enc("y_encrypted", true),
        enc("note_encrypted"),
        created_at(),
    }};

const TableDef PRODUCTS{"zavovez_calculation_products",
                        {
                            id_column(),
                            owner(),
                            enc("name_encrypted", true),
                            enc("item_number_encrypted"),
                            enc("description_encrypted"),
                            enc("unit_label_encrypted"),
                            text("name_index"),
                            text("item_number_index"),
                            text("search_index"),
                            enc("price_source_encrypted"),
                            enc("tier_prices_encrypted"),
                            enc("base_quantity_encrypted"),
                            is_active(),
                            created_at(),
                        }};

const TableDef PRODUCT_PARAMETERS{
    "zavovez_calculation_product_parameters",
    {
        id_column(),
        owner(),
        link("product_id", "zavovez_calculation_products", "CASCADE", true),
        link("parameter_id", "zavovez_calculation_parameters", "CASCADE", true),
        enc("quantity_factor_encrypted"),
        created_at(),
    }};

const TableDef CUSTOMERS{"zavovez_customers",
                         {
                             id_column(),
                             owner(),
                             enc("name_encrypted", true),
                             enc("address_encrypted"),
                             enc("contact_encrypted"),
                             enc("email_encrypted"),
                             enc("phone_encrypted"),
                             enc("notes_encrypted"),
                             is_active(),
                             created_at(),
                         }};

ColumnDef number_column() {
    auto c = varchar("number", 32, true);
    c.indexed = true;
    return c;
}

const TableDef QUOTES{"zavovez_quotes",
                      {
                          id_column(),
                          owner(),
                          link("customer_id", "zavovez_customers", "SET NULL"),
                          number_column(),
                          enc("customer_encrypted", true),
                          enc("title_encrypted", true),
                          enc("quantity_encrypted", true),
                          enc("currency_encrypted", true),
                          enc("items_encrypted", true),
                          enc("total_encrypted", true),
                          enc("status_encrypted", true),
                          enc("details_encrypted"),
                          created_at(),
                      }};

const TableDef DELIVERY_NOTES{"zavovez_delivery_notes",
                              {
                                  id_column(),
                                  owner(),
                                  link("quote_id", "zavovez_quotes", "SET NULL"),
                                  number_column(),
                                  enc("customer_encrypted", true),
                                  enc("title_encrypted", true),
                                  enc("details_encrypted", true),
                                  created_at(),
                              }};

const TableDef INVOICES{"zavovez_invoices",
                        {
                            id_column(),
                            owner(),
                            link("quote_id", "zavovez_quotes", "SET NULL"),
                            link("delivery_note_id", "zavovez_delivery_notes", "SET NULL"),
                            link("customer_id", "zavovez_customers", "SET NULL"),
                            number_column(),
                            enc("customer_encrypted", true),
                            enc("title_encrypted", true),
                            enc("status_encrypted", true),
                            enc("total_encrypted"),
                            enc("currency_encrypted"),
                            enc("details_encrypted"),
                            created_at(),
                        }};

const TableDef WORK_ORDERS{"zavovez_work_orders",
                           {
                               id_column(),
                               owner(),
                               link("quote_id", "zavovez_quotes", "SET NULL"),
                               link("customer_id", "zavovez_customers", "SET NULL"),
                               number_column(),
                               enc("customer_encrypted", true),
                               enc("title_encrypted", true),
                               enc("status_encrypted", true),
                               enc("details_encrypted"),
                               created_at(),
                           }};

const TableDef DOCUMENT_PRESETS{"zavovez_document_presets",
                                {
                                    id_column(),
                                    owner(),
                                    enc("name_encrypted", true),
                                    enc("options_encrypted"),
                                    is_active(),
                                    created_at(),
                                }};

const TableDef PRICING_HISTORY{"zavovez_pricing_history",
                               {
                                   id_column(),
                                   owner(),
                                   enc("label_encrypted", true),
                                   enc("source_encrypted"),
                                   enc("snapshot_encrypted", true),
                                   created_at(),
                               }};

std::string qualified(std::string_view schema, std::string_view table) {
    if (schema.empty()) return std::string(table);
    return quoted_identifier(schema, "DB_SCHEMA") + "." + std::string(table);
}

std::string column_type_sql(const ColumnDef& c, Dialect dialect) {
    switch (c.type) {
        case ColumnType::integer:
            return c.primary_key && dialect == Dialect::postgresql ? "SERIAL" : "INTEGER";
        case ColumnType::text:
            return "TEXT";
        case ColumnType::varchar:
            return "VARCHAR(" + std::to_string(c.length) + ")";
        case ColumnType::boolean:
            return "BOOLEAN";
        case ColumnType::datetime:
            return dialect == Dialect::postgresql ? "TIMESTAMP WITHOUT TIME ZONE" : "DATETIME";
    }
    return "TEXT";
}

}  // namespace

const ColumnDef* TableDef::column(std::string_view column_name) const {
    for (const auto& c : columns)
        if (c.name == column_name) return &c;
    return nullptr;
}

std::vector<std::string_view> TableDef::data_columns() const {
    std::vector<std::string_view> names;
    for (const auto& c : columns)
        if (!c.primary_key) names.push_back(c.name);
    return names;
}

const std::vector<const TableDef*>& all_tables() {
    static const std::vector<const TableDef*> tables = {
        &USERS,
        &TEXT_TEMPLATES,
        &PDF_SETTINGS,
        &CATEGORIES,
        &SUBCATEGORIES,
        &SUBPARAMETER_PRESETS,
        &DESCRIPTION_PARAMETERS,
        &PARAMETERS,
        &CURVE_POINTS,
        &PRODUCTS,
        &PRODUCT_PARAMETERS,
        &CUSTOMERS,
        &QUOTES,
        &DELIVERY_NOTES,
        &INVOICES,
        &WORK_ORDERS,
        &DOCUMENT_PRESETS,
        &PRICING_HISTORY,
    };
    return tables;
}

const TableDef& table_def(std::string_view name) {
    for (const auto* table : all_tables())
        if (table->name == name) return *table;
    throw std::out_of_range("unknown table " + std::string(name));
}

std::vector<std::string> create_table_statements(const TableDef& table, Dialect dialect,
                                                 std::string_view schema) {
    const std::string name = qualified(schema, table.name);
    std::string sql = "CREATE TABLE IF NOT EXISTS " + name + " (\n";
    std::vector<std::string> constraints;
    for (const auto& c : table.columns) {
        sql += "\t" + std::string(c.name) + " " + column_type_sql(c, dialect);
        if (c.not_null) sql += " NOT NULL";
        sql += ",\n";
        if (c.primary_key) constraints.push_back("PRIMARY KEY (" + std::string(c.name) + ")");
        if (!c.references.empty()) {
            std::string fk = "FOREIGN KEY(" + std::string(c.name) + ") REFERENCES " +
                             qualified(schema, c.references) + " (id)";
            if (!c.on_delete.empty()) fk += " ON DELETE " + std::string(c.on_delete);
            constraints.push_back(fk);
        }
        if (c.unique && !c.indexed) constraints.push_back("UNIQUE (" + std::string(c.name) + ")");
    }
    for (std::size_t i = 0; i < constraints.size(); ++i)
        sql += "\t" + constraints[i] + (i + 1 < constraints.size() ? ",\n" : "\n");
    sql += ")";
    std::vector<std::string> statements{sql};
    for (const auto& c : table.columns) {
        if (!c.indexed) continue;
        statements.push_back(std::string(c.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") +
                             " IF NOT EXISTS ix_" + std::string(table.name) + "_" +
                             std::string(c.name) + " ON " + name + " (" + std::string(c.name) +
                             ")");
    }
    return statements;
}

std::string select_columns_sql(const TableDef& table, std::string_view alias) {
    std::string sql;
    for (const auto& c : table.columns) {
        if (!sql.empty()) sql += ", ";
        if (!alias.empty()) sql += std::string(alias) + ".";
        sql += c.name;
    }
    return sql;
}

std::string insert_sql(const TableDef& table, const std::string& qualified_name, Dialect dialect,
                       bool with_created_at) {
    std::string columns, values;
    int index = 0;
    for (auto name : table.data_columns()) {
        if (!columns.empty()) {
            columns += ", ";
            values += ", ";
        }
        columns += name;
        if (name == "created_at" && !with_created_at) {
            // The database's current time inside the insert (UTC on SQLite).
            values += dialect == Dialect::postgresql ? "LOCALTIMESTAMP" : "CURRENT_TIMESTAMP";
        } else {
            values += ":c" + std::to_string(index++);
        }
    }
    return "INSERT INTO " + qualified_name + " (" + columns + ") VALUES (" + values +
           ") RETURNING id, created_at";
}

std::string update_sql(const TableDef& table, const std::string& qualified_name) {
    std::string sets;
    int index = 0;
    for (auto name : table.data_columns()) {
        if (name == "created_at") continue;  // set once, by the insert
        if (!sets.empty()) sets += ", ";
        sets += std::string(name) + " = :c" + std::to_string(index++);
    }
    return "UPDATE " + qualified_name + " SET " + sets + " WHERE id = :id";
}

bool table_exists(DbSession& session, std::string_view table) {
    Engine& engine = session.engine();
    if (engine.dialect() == Dialect::sqlite)
        return session
            .query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = :name",
                       {std::string(table)})
            .has_value();
    if (!engine.schema().empty())
        return session
            .query_one(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = :schema "
                "AND table_name = :name",
                {engine.schema(), std::string(table)})
            .has_value();
    return session
        .query_one(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = "
            "current_schema() "
            "AND table_name = :name",
            {std::string(table)})
        .has_value();
}

void create_all_tables(Engine& engine) {
    // Existing tables (and their indexes) are left alone: only their owner may touch them.
    DbSession session = engine.session();
    for (const auto* table : all_tables()) {
        if (table_exists(session, table->name)) continue;
        for (const auto& statement :
             create_table_statements(*table, engine.dialect(), engine.schema()))
            session.execute(statement);
    }
    session.commit();
}

}  // namespace zelmo::core
