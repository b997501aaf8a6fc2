#include "app/core/db/list_index_queries.h"

#include <array>

#include "app/core/db/schema.h"

namespace zelmo::core {
namespace {

constexpr std::string_view NEWEST_FIRST = "owner_id, created_at DESC, id DESC";
constexpr std::string_view ACTIVE_NEWEST_FIRST = "owner_id, is_active, created_at DESC, id DESC";
constexpr std::string_view ACTIVE_OLDEST_FIRST = "owner_id, is_active, created_at, id";

constexpr std::array LIST_INDEXES{
    // Documents: the lists and the dashboard newest first, a customer's documents too.
    IndexDef{"ix_list_quotes_owner_created", "zavovez_quotes", NEWEST_FIRST},
    IndexDef{"ix_list_invoices_owner_created", "zavovez_invoices", NEWEST_FIRST},
    IndexDef{"ix_list_work_orders_owner_created", "zavovez_work_orders", NEWEST_FIRST},
    IndexDef{"ix_list_delivery_notes_owner_created", "zavovez_delivery_notes", NEWEST_FIRST},
    // A customer's page: delivery notes name their customer only in enciphered text.
    IndexDef{"ix_list_quotes_owner_customer_created", "zavovez_quotes",
             "owner_id, customer_id, created_at DESC, id DESC"},
    IndexDef{"ix_list_invoices_owner_customer_created", "zavovez_invoices",
             "owner_id, customer_id, created_at DESC, id DESC"},
    IndexDef{"ix_list_work_orders_owner_customer_created", "zavovez_work_orders",
             "owner_id, customer_id, created_at DESC, id DESC"},
    // A quote's page leads to its work order: found by the link, not among all the owner's.
    IndexDef{"ix_list_work_orders_owner_quote", "zavovez_work_orders", "owner_id, quote_id, id"},
    // The numbering: an owner's largest rests of one prefix (PREFIX-YEAR-), the prefix
    // compared whole. The positions are part of the expressions, so they fit the prefix
    // of each table: OFF- and AUF-YEAR- are 9 characters long, RE- and LS-YEAR- 8.
    IndexDef{"ix_list_quotes_owner_number_rest", "zavovez_quotes",
             "owner_id, SUBSTR(number, 1, 9), LENGTH(LTRIM(SUBSTR(number, 10), '0')), "
             "LTRIM(SUBSTR(number, 10), '0')"},
    IndexDef{"ix_list_work_orders_owner_number_rest", "zavovez_work_orders",
             "owner_id, SUBSTR(number, 1, 9), LENGTH(LTRIM(SUBSTR(number, 10), '0')), "
             "LTRIM(SUBSTR(number, 10), '0')"},
    IndexDef{"ix_list_invoices_owner_number_rest", "zavovez_invoices",
             "owner_id, SUBSTR(number, 1, 8), LENGTH(LTRIM(SUBSTR(number, 9), '0')), "
             "LTRIM(SUBSTR(number, 9), '0')"},
    IndexDef{"ix_list_delivery_notes_owner_number_rest", "zavovez_delivery_notes",
             "owner_id, SUBSTR(number, 1, 8), LENGTH(LTRIM(SUBSTR(number, 9), '0')), "
             "LTRIM(SUBSTR(number, 9), '0')"},
    // Active records newest first.
    IndexDef{"ix_list_customers_owner_active_created", "zavovez_customers", ACTIVE_NEWEST_FIRST},
    IndexDef{"ix_list_document_presets_owner_active_created", "zavovez_document_presets",
             ACTIVE_NEWEST_FIRST},
    IndexDef{"ix_list_subparameter_presets_owner_active_created",
             "zavovez_calculation_subparameter_presets", ACTIVE_NEWEST_FIRST},
    // Categories oldest first, descriptions in their set order, articles by name.
    IndexDef{"ix_list_categories_owner_active_created", "zavovez_calculation_categories",
             ACTIVE_OLDEST_FIRST},
    IndexDef{"ix_list_subcategories_owner_active_created", "zavovez_calculation_subcategories",
             ACTIVE_OLDEST_FIRST},
    // Look-ups by key and the catalogue's upkeep, in id order.
    IndexDef{"ix_list_categories_owner_active_key", "zavovez_calculation_categories",
             "owner_id, is_active, name_index, id"},
    IndexDef{"ix_list_subcategories_owner_active_key", "zavovez_calculation_subcategories",
             "owner_id, is_active, category_index, name_index, id"},
    IndexDef{"ix_list_parameters_owner_id", "zavovez_calculation_parameters", "owner_id, id"},
    IndexDef{"ix_list_parameters_owner_active_id", "zavovez_calculation_parameters",
             "owner_id, is_active, id"},
    IndexDef{"ix_list_pdf_settings_owner_id", "zavovez_pdf_settings", "owner_id, id"},
    // The search-key upkeep reads an owner's rows without keys, in id order.
    IndexDef{"ix_list_categories_owner_id", "zavovez_calculation_categories", "owner_id, id"},
    IndexDef{"ix_list_subcategories_owner_id", "zavovez_calculation_subcategories", "owner_id, id"},
    IndexDef{"ix_list_products_owner_id", "zavovez_calculation_products", "owner_id, id"},
    IndexDef{"ix_list_descriptions_owner_active_order", "zavovez_description_parameters",
             "owner_id, is_active, sort_order, id"},
    IndexDef{"ix_list_products_owner_active_name_created", "zavovez_calculation_products",
             "owner_id, is_active, name_index, created_at DESC, id DESC"},
    IndexDef{"ix_list_text_templates_owner_active_created", "zavovez_text_templates",
             ACTIVE_NEWEST_FIRST},
    IndexDef{"ix_list_pricing_history_owner_created", "zavovez_pricing_history", NEWEST_FIRST},
};

}  // namespace

const std::vector<std::string>& list_index_statements() {
    static const std::vector<std::string> statements = create_index_statements(LIST_INDEXES);
    return statements;
}

}  // namespace zelmo::core
