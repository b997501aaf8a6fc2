#include "app/core/general/dashboard_kept.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_gate.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/shared_state_queries.h"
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

std::string trigger_of(std::string_view table) {
    return std::string(table) + std::string(CATALOGUE_CHANGE_TRIGGER_SUFFIX);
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
    std::string columns =
        "(SELECT m.changed_by FROM " + db.engine().table(CATALOGUE_CHANGES_TABLE) +
        " m WHERE m.owner_id = :catalogue_owner), (SELECT q.changed_by FROM " +
        db.engine().table(QUOTE_CHANGES_TABLE) + " q WHERE q.owner_id = :quotes_owner), " +
        own_pending_mark_sql(db.engine().table(CATALOGUE_PENDING_MARKS_TABLE), "own_catalogue") +
        " OR " + own_pending_mark_sql(db.engine().table(QUOTE_PENDING_MARKS_TABLE), "own_quotes");
    NamedValues params{{"catalogue_owner", owner},
                       {"quotes_owner", owner},
                       {"own_catalogue", owner},
                       {"own_quotes", owner}};
    if (!seen) {
        // Each marked table's trigger, and the triggers that apply the marks at commit.
        const std::string catalogue_pending(CATALOGUE_PENDING_MARKS_TABLE);
        const std::string quote_pending(QUOTE_PENDING_MARKS_TABLE);
        const std::string apply(PENDING_MARKS_APPLY_SUFFIX);
        const std::pair<std::string, std::string> triggers[] = {
            {std::string(CURVE_POINTS_TABLE), trigger_of(CURVE_POINTS_TABLE)},
            {std::string(QUOTES_TABLE), trigger_of(QUOTES_TABLE)},
            {catalogue_pending, catalogue_pending + apply},
            {quote_pending, quote_pending + apply}};
        std::string present;
        for (std::size_t i = 0; i < std::size(triggers); ++i) {
            const std::string name = "trigger" + std::to_string(i);
            present += std::string(i == 0 ? "" : " AND ") +
                       "EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass(:" + name +
                       "_table) AND tgname = :" + name + "_name)";
            params.add(name + "_table", db.engine().table(triggers[i].first));
            params.add(name + "_name", triggers[i].second);
        }
        columns += ", " + present;
    }
    SqlRow row;
    take_counts(owner_counts_with(db, owner, columns, std::move(params), row));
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
