#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/general/dashboard_queries.h"
#include "app/core/records/models.h"

namespace zelmo::core {

// What the dashboard's newest parameters and quotes were read at: on PostgreSQL the owner's
// change marks of the catalogue and of the quotes (the last transaction that changed one,
// set by triggers whichever process writes), on SQLite the process's count of writing
// commits the session's transaction began after. While a stamp read later is the same,
// neither list has changed. With the engine's number, so another database never matches.
struct DashboardStamp {
    std::uint64_t engine = 0;
    std::int64_t catalogue = 0;
    std::int64_t quotes = 0;
    bool operator==(const DashboardStamp&) const = default;
};

// What the page reads on every view, in one statement: the kept counts and the stamp. No
// stamp when nothing may be kept: the session's own transaction has written (its mark
// stands for nothing), or a mark's trigger is missing (a role that could not make it; asked
// of the catalogue only until found, once per engine). Read before the lists.
struct DashboardState {
    DashboardCounts counts;
    std::optional<DashboardStamp> stamp;
};
DashboardState dashboard_state(DbSession& db, RecordId owner);

struct DashboardLists {
    std::vector<CalculationParameter> parameters;
    std::vector<Quote> quotes;
};

// The owner's newest parameters and quotes: kept in the process while the stamp is the one
// they were read at (and the data key the same), else read and kept under the stamp.
// Emptied by a restored database.
std::shared_ptr<const DashboardLists> dashboard_lists(DbSession& db, RecordId owner,
                                                      const std::optional<DashboardStamp>& stamp);

}  // namespace zelmo::core
