#include "app/core/db/list_indexes.h"

#include <string_view>
#include <tuple>
#include <utility>

namespace zelmo::core {
namespace {

std::vector<std::string> build_statements() {
    std::vector<std::string> s;
    auto index = [&s](std::string_view name, std::string_view table, std::string_view columns) {
        s.push_back("CREATE INDEX IF NOT EXISTS " + std::string(name) + " ON " +
                    std::string(table) + " (" + std::string(columns) + ")");
    };
    // Documents: the lists and the dashboard newest first, a customer's documents too.
    for (std::string_view table :
         {"zavovez_quotes", "zavovez_invoices", "zavovez_work_orders", "zavovez_delivery_notes"}) {
        const std::string short_name(table.substr(std::string_view("zavovez_").size()));
        index("ix_list_" + short_name + "_owner_created", table,
              "owner_id, created_at DESC, id DESC");
    }
    // A customer's page: delivery notes name their customer only in enciphered text.
    for (std::string_view table : {"zavovez_quotes", "zavovez_invoices", "zavovez_work_orders"}) {
        const std::string short_name(table.substr(std::string_view("zavovez_").size()));
        index("ix_list_" + short_name + "_owner_customer_created", table,
              "owner_id, customer_id, created_at DESC, id DESC");
    }
    // The numbering: an owner's largest rests of one prefix (PREFIX-YEAR-), the prefix
    // compared whole. The positions are part of the expressions, so they fit the prefix
    // of each table: OFF and AUF, RE and LS.
    for (auto [name, table, prefix_length] :
         {std::tuple{"quotes", "zavovez_quotes", 9},
          std::tuple{"work_orders", "zavovez_work_orders", 9},
          std::tuple{"invoices", "zavovez_invoices", 8},
          std::tuple{"delivery_notes", "zavovez_delivery_notes", 8}}) {
        const std::string rest = "SUBSTR(number, " + std::to_string(prefix_length + 1) + ")";
        index("ix_list_" + std::string(name) + "_owner_number_rest", table,
              "owner_id, SUBSTR(number, 1, " + std::to_string(prefix_length) + "), LENGTH(LTRIM(" +
                  rest + ", '0')), LTRIM(" + rest + ", '0')");
    }
    // Active records newest first.
    for (auto [name, table] :
         {std::pair{"customers", "zavovez_customers"},
          std::pair{"document_presets", "zavovez_document_presets"},
          std::pair{"subparameter_presets", "zavovez_calculation_subparameter_presets"}})
        index("ix_list_" + std::string(name) + "_owner_active_created", table,
              "owner_id, is_active, created_at DESC, id DESC");
    // Categories oldest first, descriptions in their set order, articles by name.
    for (auto [name, table] : {std::pair{"categories", "zavovez_calculation_categories"},
                               std::pair{"subcategories", "zavovez_calculation_subcategories"}})
        index("ix_list_" + std::string(name) + "_owner_active_created", table,
              "owner_id, is_active, created_at, id");
    // Look-ups by key and the catalogue's upkeep, in id order.
    index("ix_list_categories_owner_active_key", "zavovez_calculation_categories",
          "owner_id, is_active, name_index, id");
    index("ix_list_subcategories_owner_active_key", "zavovez_calculation_subcategories",
          "owner_id, is_active, category_index, name_index, id");
    index("ix_list_parameters_owner_id", "zavovez_calculation_parameters", "owner_id, id");
    index("ix_list_parameters_owner_active_id", "zavovez_calculation_parameters",
          "owner_id, is_active, id");
    index("ix_list_pdf_settings_owner_id", "zavovez_pdf_settings", "owner_id, id");
    // The search-key upkeep reads an owner's rows without keys, in id order.
    index("ix_list_categories_owner_id", "zavovez_calculation_categories", "owner_id, id");
    index("ix_list_subcategories_owner_id", "zavovez_calculation_subcategories", "owner_id, id");
    index("ix_list_products_owner_id", "zavovez_calculation_products", "owner_id, id");
    index("ix_list_descriptions_owner_active_order", "zavovez_description_parameters",
          "owner_id, is_active, sort_order, id");
    index("ix_list_products_owner_active_name_created", "zavovez_calculation_products",
          "owner_id, is_active, name_index, created_at DESC, id DESC");
    index("ix_list_text_templates_owner_active_created", "zavovez_text_templates",
          "owner_id, is_active, created_at DESC, id DESC");
    index("ix_list_pricing_history_owner_created", "zavovez_pricing_history",
          "owner_id, created_at DESC, id DESC");
    return s;
}

}  // namespace

const std::vector<std::string>& list_index_statements() {
    static const std::vector<std::string> statements = build_statements();
    return statements;
}

}  // namespace zelmo::core
