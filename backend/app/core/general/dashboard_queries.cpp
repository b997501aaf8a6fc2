/*
 * Reads an owner's newest parameters and quotes and builds the SQL that stamps them. The
 * conditions and column lists are shared by the single reads and the batched read, so both ways
 * give the same rows. dashboard_stamp_columns runs no statement itself: it returns column text and
 * named values, which dashboard_state joins to the owner's count statement and reads back by
 * position after the counts.
 */
#include "app/core/general/dashboard_queries.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/core/db/query_batch.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/shared_state_queries.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

// The id breaks ties between equal created_at values, so the LIMIT cuts at the same row on
// repeated reads.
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

// The order is a contract with dashboard_state, which reads the catalogue mark, the quotes mark
// and the pending flag at offsets 0, 1 and 2 after the counts. A missing mark row makes its
// subselect NULL, which is read there as 0.
constexpr std::string_view DASHBOARD_MARKS =
    "(SELECT m.changed_by FROM {catalogue_changes} m WHERE m.owner_id = :catalogue_owner), "
    "(SELECT q.changed_by FROM {quote_changes} q WHERE q.owner_id = :quotes_owner), "
    "{own_catalogue} OR {own_quotes}";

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
    // The reads are queued with the vectors of `newest` as their targets and run by run_batch, so
    // `newest` has to stay in place until that call returns.
    QueryBatch batch;
    add_record_columns_read<CalculationParameter>(
        batch, db, PARAMETER_COLUMNS, NEWEST_ACTIVE_PARAMETERS,
        {{"owner_id", owner}, {"active", true}}, newest.parameters);
    add_record_columns_read<Quote>(batch, db, QUOTE_COLUMNS, NEWEST_QUOTES, {{"owner_id", owner}},
                                   newest.quotes);
    db.run_batch(batch);
    return newest;
}

DashboardStampColumns dashboard_stamp_columns(Engine& engine, RecordId owner, bool check_triggers) {
    DashboardStampColumns read{
        fmt::format(
            fmt::runtime(DASHBOARD_MARKS),
            fmt::arg("catalogue_changes", engine.table(CATALOGUE_CHANGES_TABLE)),
            fmt::arg("quote_changes", engine.table(QUOTE_CHANGES_TABLE)),
            fmt::arg(
                "own_catalogue",
                own_pending_mark_sql(engine.table(CATALOGUE_PENDING_MARKS_TABLE), "own_catalogue")),
            fmt::arg("own_quotes",
                     own_pending_mark_sql(engine.table(QUOTE_PENDING_MARKS_TABLE), "own_quotes"))),
        NamedValues{{"catalogue_owner", owner},
                    {"quotes_owner", owner},
                    {"own_catalogue", owner},
                    {"own_quotes", owner}}};
    // Without the check the columns end at the pending flag, so a caller may read offset 3 only
    // when it asked for the triggers.
    if (!check_triggers) return read;
    // Each marked table's trigger, and the triggers that apply the marks at commit.
    const std::string catalogue_pending(CATALOGUE_PENDING_MARKS_TABLE);
    const std::string quote_pending(QUOTE_PENDING_MARKS_TABLE);
    const std::string apply(PENDING_MARKS_APPLY_SUFFIX);
    const std::string suffix(CATALOGUE_CHANGE_TRIGGER_SUFFIX);
    const std::pair<std::string, std::string> triggers[] = {
        {std::string(CURVE_POINTS_TABLE), std::string(CURVE_POINTS_TABLE) + suffix},
        {std::string(QUOTES_TABLE), std::string(QUOTES_TABLE) + suffix},
        {catalogue_pending, catalogue_pending + apply},
        {quote_pending, quote_pending + apply}};
    // The first check opens a new column and the later ones join it with AND, giving ", found0 AND
    // found1 AND found2 AND found3": one flag, true when the four triggers exist. The bound names
    // start with the same "trigger0" to "trigger3" that trigger_found_sql receives.
    for (std::size_t i = 0; i < std::size(triggers); ++i) {
        const std::string name = "trigger" + std::to_string(i);
        read.columns += (i == 0 ? ", " : " AND ") + trigger_found_sql(name);
        read.values.add(name + "_table", engine.table(triggers[i].first));
        read.values.add(name + "_trigger", triggers[i].second);
    }
    return read;
}

}  // namespace zelmo::core
