#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/route_table.h"

namespace zelmo::calculation {

inline constexpr std::int64_t HISTORY_PAGE_LIMIT = 80;
inline constexpr std::int64_t HISTORY_SEARCH_LIMIT = 500;
inline constexpr int HISTORY_AGE_LIMIT_DAYS = 365;

// The rows of the history page: the newest `limit` entries, or the newest 500 when
// searching, of which those are kept whose search text (label, source label, time,
// area label) holds the stripped, case-folded query. Snapshots are never read.
nlohmann::ordered_json pricing_history_view_rows(core::DbSession& session, const core::User& user,
                                                 std::string_view query,
                                                 std::int64_t limit = HISTORY_PAGE_LIMIT);

// pricing_history_page, delete_old_pricing_history, restore_pricing_history and
// restore_pricing_history_area, bound by name.
void bind_history_pages(core::RouteBindings& bindings);

}  // namespace zelmo::calculation
