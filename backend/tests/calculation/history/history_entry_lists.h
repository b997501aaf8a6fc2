#pragma once

#include <vector>

#include "app/calculation/history/history_writers.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation::testing {

// Entries as the restores read them: area entries with the lists they stand for
// (their rows come from the version store).
inline std::vector<core::PricingHistory> with_lists(core::DbSession& session,
                                                    std::vector<core::PricingHistory> entries) {
    for (auto& entry : entries) {
        core::User owner;
        owner.id = entry.owner_id;
        entry.snapshot = history_entry_snapshot(session, owner, entry);
    }
    return entries;
}

}  // namespace zelmo::calculation::testing
