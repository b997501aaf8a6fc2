#include "app/core/general/dashboard_queries.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/db/query_batch.h"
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
    return find_record_columns<CalculationParameter>(
        db, PARAMETER_COLUMNS, NEWEST_ACTIVE_PARAMETERS, {{"owner_id", owner}, {"active", true}});
}

std::vector<Quote> newest_quotes(DbSession& db, RecordId owner) {
    return find_record_columns<Quote>(db, QUOTE_COLUMNS, NEWEST_QUOTES, {{"owner_id", owner}});
}

DashboardNewest newest_lists(DbSession& db, RecordId owner) {
    DashboardNewest newest;
    QueryBatch batch;
    add_record_columns_read<CalculationParameter>(
        batch, db, PARAMETER_COLUMNS, NEWEST_ACTIVE_PARAMETERS,
        {{"owner_id", owner}, {"active", true}}, newest.parameters);
    add_record_columns_read<Quote>(batch, db, QUOTE_COLUMNS, NEWEST_QUOTES, {{"owner_id", owner}},
                                   newest.quotes);
    db.run_batch(batch);
    return newest;
}

}  // namespace zelmo::core
