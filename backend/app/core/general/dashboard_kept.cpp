#include "app/core/general/dashboard_kept.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_gate.h"
#include "app/core/general/dashboard_queries.h"
#include "app/core/records/record_counts.h"

namespace zelmo::core {

namespace {

// At most this many owners' lists are kept; one more empties them all (a few hundred
// signed-in owners fit, and a view after the emptying reads its two lists once).
constexpr std::size_t KEPT_OWNERS = 512;

// The engines whose points' and quotes' triggers were found: not asked again.
struct SeenTriggers {
    std::mutex mutex;
    std::set<std::uint64_t> engines;
};
SeenTriggers& seen_triggers() {
    static SeenTriggers seen;
    return seen;
}

struct KeptLists {
    DashboardStamp stamp;
    std::uint64_t key = 0;
    std::shared_ptr<const DashboardLists> lists;
};

class KeptDashboards {
  public:
    KeptDashboards() {
        register_cache_clear([this] {
            std::lock_guard lock(mutex_);
            entries_.clear();
            ++generation_;
        });
    }

    std::shared_ptr<const DashboardLists> find(RecordId owner, const DashboardStamp& stamp,
                                               std::uint64_t key, std::uint64_t& generation) {
        std::lock_guard lock(mutex_);
        generation = generation_;
        const auto it = entries_.find(owner);
        if (it == entries_.end() || it->second.stamp != stamp || it->second.key != key)
            return nullptr;
        return it->second.lists;
    }

    // Kept unless the lists were emptied since `generation` was given out.
    void store(RecordId owner, KeptLists kept, std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        if (entries_.size() >= KEPT_OWNERS && !entries_.contains(owner)) entries_.clear();
        entries_.insert_or_assign(owner, std::move(kept));
    }

  private:
    std::mutex mutex_;
    std::unordered_map<RecordId, KeptLists> entries_;
    std::uint64_t generation_ = 0;
};

KeptDashboards& kept_dashboards() {
    static KeptDashboards kept;
    return kept;
}

}  // namespace

DashboardState dashboard_state(DbSession& db, RecordId owner) {
    const std::uint64_t engine = db.engine().serial();
    DashboardState state;
    auto take_counts = [&](const OwnerCounts& counts) {
        state.counts = {.parameters = counts.active_parameters,
                        .customers = counts.active_customers,
                        .quotes = counts.quotes,
                        .work_orders = counts.work_orders,
                        .invoices = counts.invoices};
    };
    if (db.dialect() != Dialect::postgresql) {
        take_counts(owner_counts(db, owner));
        if (const auto commits = db.sqlite_commits_at_begin()) {
            const auto count = static_cast<std::int64_t>(*commits);
            state.stamp = DashboardStamp{engine, count, count};
        }
        return state;
    }
    bool seen = false;
    {
        std::lock_guard lock(seen_triggers().mutex);
        seen = seen_triggers().engines.contains(engine);
    }
    // No mark row yet reads as 0: the first change makes one with its own transaction. A
    // transaction that changed the owner's catalogue or quotes sets the marks only at commit
    // (shared_state_queries.h), so for it they stand for nothing.
    DashboardStampColumns read = dashboard_stamp_columns(db.engine(), owner, !seen);
    SqlRow row;
    take_counts(owner_counts_with(db, owner, read.columns, std::move(read.values), row));
    constexpr std::size_t at = OWNER_COUNT_COLUMNS;
    if (!seen) {
        if (!row.flag(at + 3).value_or(false)) return state;
        std::lock_guard lock(seen_triggers().mutex);
        seen_triggers().engines.insert(engine);
    }
    const std::int64_t catalogue = row.integer(at).value_or(0);
    const std::int64_t quotes = row.integer(at + 1).value_or(0);
    if (row.flag(at + 2).value_or(true)) return state;
    state.stamp = DashboardStamp{engine, catalogue, quotes};
    return state;
}

std::shared_ptr<const DashboardLists> dashboard_lists(DbSession& db, RecordId owner,
                                                      const std::optional<DashboardStamp>& stamp) {
    const std::uint64_t key = data_key_number();
    const bool keepable = stamp.has_value() && key != 0;
    std::uint64_t generation = 0;
    if (keepable) {
        if (auto kept = kept_dashboards().find(owner, *stamp, key, generation)) return kept;
    }
    DashboardNewest newest = newest_lists(db, owner);
    auto lists = std::make_shared<DashboardLists>();
    lists->parameters = std::move(newest.parameters);
    lists->quotes = std::move(newest.quotes);
    if (keepable)
        kept_dashboards().store(owner, {.stamp = *stamp, .key = key, .lists = lists}, generation);
    return lists;
}

}  // namespace zelmo::core
