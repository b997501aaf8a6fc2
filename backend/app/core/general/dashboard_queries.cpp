#include "app/core/general/dashboard_queries.h"

#include <array>
#include <string>
#include <string_view>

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

// The five counts in one statement: each one of its own index, one round trip.
DashboardCounts dashboard_counts(DbSession& db, RecordId owner) {
    const auto count = [&](std::string_view table, std::string_view where) {
        return "(SELECT COUNT(*) FROM " + db.engine().table(table) + " WHERE " +
               std::string(where) + ")";
    };
    const std::string sql =
        "SELECT " + count("zavovez_calculation_parameters", "owner_id = :o1 AND is_active = :a1") +
        ", " + count("zavovez_customers", "owner_id = :o2 AND is_active = :a2") + ", " +
        count("zavovez_quotes", "owner_id = :o3") + ", " +
        count("zavovez_work_orders", "owner_id = :o4") + ", " +
        count("zavovez_invoices", "owner_id = :o5");
    const auto row = db.query_one(sql, {owner, true, owner, true, owner, owner, owner});
    if (!row) return {};
    return {.parameters = row->integer(0).value_or(0),
            .customers = row->integer(1).value_or(0),
            .quotes = row->integer(2).value_or(0),
            .work_orders = row->integer(3).value_or(0),
            .invoices = row->integer(4).value_or(0)};
}

}  // namespace zelmo::core
