#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::core {

// The dashboard's reads, all limited to one owner. The newest parameters and quotes carry
// only the columns the page shows (no curve points, positions or details).
std::vector<CalculationParameter> newest_active_parameters(DbSession& db, RecordId owner);
std::vector<Quote> newest_quotes(DbSession& db, RecordId owner);

struct DashboardCounts {
    std::int64_t parameters = 0;  // active only
    std::int64_t customers = 0;   // active only
    std::int64_t quotes = 0;
    std::int64_t work_orders = 0;
    std::int64_t invoices = 0;
};

// The two lists above in one round trip (on PostgreSQL one pipeline): they do not depend
// on each other.
struct DashboardNewest {
    std::vector<CalculationParameter> parameters;
    std::vector<Quote> quotes;
};
DashboardNewest newest_lists(DbSession& db, RecordId owner);

// PostgreSQL: the columns read beside the owner's counts (owner_counts_with) that stamp the
// dashboard's lists: the owner's catalogue change mark and quotes change mark (no mark row
// reads as none) and whether this transaction has a pending mark of the owner, then with
// `check_triggers` whether the curve points' and the quotes' change triggers and the
// triggers that apply the pending marks at commit all exist (one column). The owner and the
// tables are bound by name.
struct DashboardStampColumns {
    std::string columns;
    NamedValues values;
};
DashboardStampColumns dashboard_stamp_columns(Engine& engine, RecordId owner, bool check_triggers);

}  // namespace zelmo::core
