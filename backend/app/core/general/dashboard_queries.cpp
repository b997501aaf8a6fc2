#include "app/core/general/dashboard_queries.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/db/query_batch.h"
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

// The counted lists the page shows, each read by its own scalar expression and bound by a
// placeholder prefix of its own.
constexpr std::array<std::pair<KeptList, std::string_view>, 5> COUNTED_LISTS{{
    {KeptList::active_parameters, "parameters"},
    {KeptList::active_customers, "customers"},
    {KeptList::quotes, "quotes"},
    {KeptList::work_orders, "work_orders"},
    {KeptList::invoices, "invoices"},
}};

std::string dashboard_counts_sql(Engine& engine) {
    std::string sql = "SELECT ";
    for (const auto& [list, prefix] : COUNTED_LISTS) {
        if (list != COUNTED_LISTS.front().first) sql += ", ";
        sql += kept_count_sql(engine, list, prefix);
    }
    return sql;
}

NamedValues dashboard_counts_values(Dialect dialect, RecordId owner) {
    NamedValues values;
    for (const auto& [list, prefix] : COUNTED_LISTS)
        for (int i = 0; i < kept_count_owner_bindings(dialect); ++i)
            values.add(std::string(prefix) + std::to_string(i), owner);
    return values;
}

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

DashboardReads dashboard_reads(DbSession& db, RecordId owner) {
    DashboardReads reads;
    QueryBatch batch;
    add_record_columns_read<CalculationParameter>(
        batch, db, PARAMETER_COLUMNS, NEWEST_ACTIVE_PARAMETERS,
        {{"owner_id", owner}, {"active", true}}, reads.parameters);
    add_record_columns_read<Quote>(batch, db, QUOTE_COLUMNS, NEWEST_QUOTES, {{"owner_id", owner}},
                                   reads.quotes);
    batch.add(dashboard_counts_sql(db.engine()), dashboard_counts_values(db.dialect(), owner),
              [&counts = reads.counts](std::vector<SqlRow>& rows) {
                  if (rows.empty()) return;
                  const SqlRow& row = rows.front();
                  counts = {.parameters = row.integer(0).value_or(0),
                            .customers = row.integer(1).value_or(0),
                            .quotes = row.integer(2).value_or(0),
                            .work_orders = row.integer(3).value_or(0),
                            .invoices = row.integer(4).value_or(0)};
              });
    db.run_batch(batch);
    return reads;
}

}  // namespace zelmo::core
