#include "app/core/general/dashboard_queries.h"

#include <string>
#include <string_view>

#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

constexpr std::string_view NEWEST_ACTIVE_PARAMETERS =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC LIMIT 6";
constexpr std::string_view NEWEST_QUOTES =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC LIMIT 4";

enum class Rows { all, active };

std::int64_t count_rows(DbSession& db, std::string_view table, RecordId owner, Rows rows) {
    std::string sql =
        "SELECT COUNT(*) FROM " + db.engine().table(table) + " WHERE owner_id = :owner_id";
    SqlParams params{owner};
    if (rows == Rows::active) {
        sql += " AND is_active = :active";
        params.emplace_back(true);
    }
    auto row = db.query_one(sql, params);
    return row ? row->integer(0).value_or(0) : 0;
}

}  // namespace

std::vector<CalculationParameter> newest_active_parameters(DbSession& db, RecordId owner) {
    return find_records<CalculationParameter>(db, NEWEST_ACTIVE_PARAMETERS, {owner, true});
}

std::vector<Quote> newest_quotes(DbSession& db, RecordId owner) {
    return find_records<Quote>(db, NEWEST_QUOTES, {owner});
}

DashboardCounts dashboard_counts(DbSession& db, RecordId owner) {
    return {.parameters = count_rows(db, "zavovez_calculation_parameters", owner, Rows::active),
            .customers = count_rows(db, "zavovez_customers", owner, Rows::active),
            .quotes = count_rows(db, "zavovez_quotes", owner, Rows::all),
            .work_orders = count_rows(db, "zavovez_work_orders", owner, Rows::all),
            .invoices = count_rows(db, "zavovez_invoices", owner, Rows::all)};
}

}  // namespace zelmo::core
