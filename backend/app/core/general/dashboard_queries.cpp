#include "app/core/general/dashboard_queries.h"

#include <array>
#include <string>
#include <string_view>

#include "app/core/records/record_counts.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

constexpr std::string_view NEWEST_ACTIVE_PARAMETERS =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC LIMIT 6";
constexpr std::string_view NEWEST_QUOTES =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC LIMIT 4";

// What the dashboard's rows show: no curve points, no positions.
constexpr std::array<std::string_view, 4> PARAMETER_COLUMNS{
    "name_encrypted", "type_encrypted", "category_encrypted", "unit_label_encrypted"};
constexpr std::array<std::string_view, 6> QUOTE_COLUMNS{"number",          "customer_encrypted",
                                                        "title_encrypted", "currency_encrypted",
                                                        "total_encrypted", "status_encrypted"};

}  // namespace

std::vector<CalculationParameter> newest_active_parameters(DbSession& db, RecordId owner) {
    return find_record_columns<CalculationParameter>(db, PARAMETER_COLUMNS,
                                                     NEWEST_ACTIVE_PARAMETERS, {owner, true});
}

std::vector<Quote> newest_quotes(DbSession& db, RecordId owner) {
    return find_record_columns<Quote>(db, QUOTE_COLUMNS, NEWEST_QUOTES, {owner});
}

// The five counts the page shows, kept per owner (core/records/record_counts.h): one
// statement that reads one row, whatever the number of records.
DashboardCounts dashboard_counts(DbSession& db, RecordId owner) {
    const OwnerCounts counts = owner_counts(db, owner);
    return {.parameters = counts.active_parameters,
            .customers = counts.active_customers,
            .quotes = counts.quotes,
            .work_orders = counts.work_orders,
            .invoices = counts.invoices};
}

}  // namespace zelmo::core
