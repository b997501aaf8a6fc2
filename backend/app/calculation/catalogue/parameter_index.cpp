/*
 * Keeps one in-memory search entry per user and answers parameter lists, group trees and id
 * filters from it. A read compares the stored entry with the count and change mark in the
 * database, then returns it, returns it stale while a detached thread rebuilds it, or builds a new
 * one on the spot. A build fills outdated search columns first, reads the rows, and publishes its
 * entry under the mutex together with a verdict on whether a mark arrived meanwhile. Filters and
 * trees work on the immutable entry and need no lock. Row lookups go to the database, and curve
 * point counts have a separate cache with its own mutex.
 */
#include "app/calculation/catalogue/parameter_index.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/core/db/database_gate.h"
#include "app/core/db/get_or_create.h"
#include "app/core/platform/logging.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {

using namespace zelmo::core;

namespace {

// Only decides whether a finished build logs a warning; a slow build is neither cut short nor
// stored differently.
constexpr double SLOW_BUILD_SECONDS = 6.0;

// A mark raises the user's generation (a mark of everyone the epoch); a build stores
// its entry as fresh only when both are still those it took when it began.
struct BuildToken {
    // Shared by all users, so one increment outdates the running builds of everyone without
    // touching each generation.
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
    bool operator==(const BuildToken&) const = default;
};

// Replaced as a whole when a build ends, while marks change only the two fields after the entry.
// The entry is never null once the slot is in the map, and readers dereference it without a check.
struct Slot {
    IndexEntryPtr entry;
    // A reading of monotonic_seconds(), not wall time; 0.0 means already expired.
    double expires_at = 0.0;
    // Marked for a change of the owner's own: the owner's next read rebuilds before it
    // answers, so a user's change shows on that user's next page.
    bool changed_by_owner = false;
};

// The process-wide state. Every access takes the mutex for the one map or set
// operation only; no lock is held during a build or a query.
struct IndexState {
    std::mutex mutex;
    std::condition_variable threads_done;
    std::unordered_map<RecordId, Slot> entries;
    // Raised even for a user without an entry, so that a mark landing during that user's very
    // first build is still noticed. That is why it is a map of its own and not a field of Slot.
    std::unordered_map<RecordId, std::uint64_t> generations;
    std::uint64_t epoch = 0;
    // Users with a background rebuild scheduled or running; membership keeps a second thread from
    // starting for the same user.
    std::set<RecordId> rebuilding;
    // The owners whose search columns were brought up to date, by database (engine serial)
    // and owner: owner 1 of another database is another owner. A restore empties it.
    std::set<std::pair<std::uint64_t, RecordId>> backfilled;
    // Counts background rebuilds and the warm-up together; threads_done is notified after each
    // decrement.
    int threads_running = 0;
    // Copied out under the mutex and called without it, so the callback may block or use the index
    // itself.
    std::function<void(RecordId)> build_pause;

    // The callback reaches the instance through state(), so it can only run once this constructor
    // has finished.
    IndexState() {
        register_cache_clear([] { reset_parameter_index_state(); });
    }
};

IndexState& state() {
    // Built on first use, which the language makes safe between threads.
    static IndexState instance;
    return instance;
}

// A steady clock, so setting the system time neither expires entries early nor prolongs them. The
// values are comparable only within this process.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The caller must hold the mutex. Asking for an unknown user creates generation 0, so a later mark
// raises it to 1 and the two tokens differ.
BuildToken current_token(IndexState& s, RecordId user_id) {
    return {s.epoch, s.generations[user_id]};
}

std::shared_ptr<spdlog::logger> index_log() { return logger("zelmo.calculation.index"); }

// Linux keeps at most 15 characters of a thread name.
void name_this_thread(const std::string& name) {
    // The name is cut first because the call rejects a longer one instead of shortening it:
    // "parameter-index-warmup" is set as "parameter-index".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Fills the gaps of a row in a fixed order, since later fields borrow from earlier ones: the type
// gets its default, an empty category takes the type, missing keys are computed from those labels,
// and an empty haystack is joined from the keys. A row with neither label thus ends up with
// "Allgemein" as both type and category.
IndexSummary summary_of(const ParameterIndexColumns& row) {
    IndexSummary s;
    s.id = row.id;
    s.parameter_type = row.type_label.value_or("");
    if (s.parameter_type.empty()) s.parameter_type = "Allgemein";
    s.category = row.category_label.value_or("");
    if (s.category.empty()) s.category = s.parameter_type;
    s.category_key = row.category_index.value_or("");
    if (s.category_key.empty()) s.category_key = normalize_search_key(s.category);
    s.type_key = row.type_index.value_or("");
    if (s.type_key.empty()) s.type_key = normalize_search_key(s.parameter_type);
    s.haystack = row.search_index.value_or("");
    if (s.haystack.empty())
        s.haystack = std::string(strip_whitespace(s.category_key + " " + s.type_key));
    // An empty role counts as "calculation", so such rows also land in the calculation tree and
    // its id list.
    s.parameter_role = row.parameter_role.empty() ? "calculation" : row.parameter_role;
    return s;
}

// Counts per category and type, in the order of first appearance.
class GroupCounter {
  public:
    // Adding (A, x), (B, y), (A, z) gives A with count 2 and types x 1, z 1, then B with count 1
    // and type y 1. The maps hold positions in the vectors, which keeps the order of first
    // appearance while avoiding a linear search.
    void add(const std::string& category, const std::string& type, std::int64_t count = 1) {
        IndexGroup& group = group_of(category);
        group.count += count;
        auto& types = type_positions_[category];
        auto it = types.find(type);
        if (it == types.end()) {
            // The size before the push is the index the new type will have, so the position must
            // be recorded first.
            it = types.emplace(type, group.types.size()).first;
            group.types.push_back({type, 0});
        }
        group.types[it->second].count += count;
    }
    // The reference holds only until the next new group, because growing the vector may move its
    // elements.
    IndexGroup& group_of(const std::string& category) {
        auto it = positions_.find(category);
        if (it == positions_.end()) {
            it = positions_.emplace(category, groups_.size()).first;
            groups_.push_back({category, 0, {}});
        }
        return groups_[it->second];
    }
    // Ends the counter's use: the position maps are not cleared and would point into the vector
    // that was moved away.
    std::vector<IndexGroup> take() { return std::move(groups_); }

  private:
    std::vector<IndexGroup> groups_;
    std::map<std::string, std::size_t> positions_;
    std::map<std::string, std::map<std::string, std::size_t>> type_positions_;
};

std::string or_general(std::string text) { return text.empty() ? "Allgemein" : text; }

// The groups by name, each with its types by name (plain code-point order).
std::vector<IndexGroup> sorted_tree(GroupCounter& counter) {
    // Leaves the counter empty, so it is called once per counter.
    auto groups = counter.take();
    std::sort(groups.begin(), groups.end(),
              [](const IndexGroup& a, const IndexGroup& b) { return a.name < b.name; });
    for (auto& group : groups)
        std::sort(group.types.begin(), group.types.end(),
                  [](const IndexTypeCount& a, const IndexTypeCount& b) { return a.name < b.name; });
    return groups;
}

// The group of that name in a tree sorted by name, put in its place with count 0 when
// missing.
IndexGroup& tree_group(std::vector<IndexGroup>& groups, const std::string& name) {
    // The binary search needs the vector sorted by name, and inserting at the found position keeps
    // it so. The returned reference is valid only until the next insertion into the vector.
    auto it = std::lower_bound(
        groups.begin(), groups.end(), name,
        [](const IndexGroup& group, const std::string& wanted) { return group.name < wanted; });
    if (it == groups.end() || it->name != name) it = groups.insert(it, IndexGroup{name, 0, {}});
    return *it;
}

void add_tree_type(IndexGroup& group, const std::string& name) {
    // Same scheme for the types of one group: an existing type keeps its count, a missing one is
    // added with 0 in name order.
    auto it = std::lower_bound(
        group.types.begin(), group.types.end(), name,
        [](const IndexTypeCount& type, const std::string& wanted) { return type.name < wanted; });
    if (it == group.types.end() || it->name != name) group.types.insert(it, {name, 0});
}

// Body of a detached rebuild thread. It holds the engine by shared pointer, so the engine outlives
// the request that scheduled the rebuild, and it opens its own session because the request's may
// be gone by then.
void run_rebuild(std::shared_ptr<Engine> engine, RecordId user_id) {
    name_this_thread("parameter-index-rebuild-" + std::to_string(user_id));
    try {
        DbSession session = engine->session();
        auto user = find_record<User>(session, user_id);
        // For a missing or inactive user nothing is built and the old entry stays as it is.
        if (user && user->is_active) build_parameter_index_cache(session, *user);
        session.close();
    } catch (...) {
        // Nothing may escape here: an exception leaving a thread function ends the whole process.
        // After a failure the stale entry remains, and a later read can schedule another try.
        log_error_with_trace(*index_log(), "parameter index rebuild failed");
    }
    IndexState& s = state();
    std::lock_guard lock(s.mutex);
    // Reached after success and failure alike; otherwise the user could not be scheduled again and
    // wait_for_parameter_index_threads would never return.
    s.rebuilding.erase(user_id);
    --s.threads_running;
    s.threads_done.notify_all();
}

// Recomputes and saves the outdated rows without committing, which is left to the caller. The
// number returned tells the caller whether there is anything to commit.
std::int64_t refresh_parameters(DbSession& session, std::optional<RecordId> owner) {
    auto rows = parameters_with_outdated_search_columns(session, owner, SEARCH_INDEX_VERSION);
    for (auto& row : rows) {
        row.refresh_search_fields();
        save_search_columns(session, row);
    }
    return static_cast<std::int64_t>(rows.size());
}

std::int64_t refresh_categories(DbSession& session, std::optional<RecordId> owner) {
    auto categories = categories_without_search_key(session, owner);
    for (auto& category : categories) {
        category.refresh_search_fields();
        save_search_columns(session, category);
    }
    auto subcategories = subcategories_without_search_keys(session, owner);
    for (auto& subcategory : subcategories) {
        subcategory.refresh_search_fields();
        save_search_columns(session, subcategory);
    }
    // One sum for both kinds of record, so the number logged as categories includes the
    // subcategories.
    return static_cast<std::int64_t>(categories.size() + subcategories.size());
}

std::int64_t refresh_products(DbSession& session, std::optional<RecordId> owner) {
    auto products = products_without_search_keys(session, owner);
    for (auto& product : products) {
        product.refresh_search_fields();
        save_search_columns(session, product);
    }
    return static_cast<std::int64_t>(products.size());
}

}  // namespace

// ---- index ------------------------------------------------------------------------

IndexEntryPtr parameter_index(DbSession& session, const User& user) {
    const double now = monotonic_seconds();
    // Queried before the mutex is taken, so that no other user's read waits for this user's query.
    const ParameterCatalogueState stored = parameter_catalogue_state(session, user.id);
    IndexEntryPtr existing;
    {
        IndexState& s = state();
        std::lock_guard lock(s.mutex);
        auto it = s.entries.find(user.id);
        if (it != s.entries.end()) {
            const Slot& slot = it->second;
            // Another process's change shows in the change mark (PostgreSQL), this
            // process's own in the owner's mark as well.
            const bool changed = slot.changed_by_owner || slot.entry->total != stored.active ||
                                 slot.entry->changed_by != stored.changed_by;
            if (!changed && slot.expires_at > now) return slot.entry;
            // Only an entry that merely aged is served stale; one that misses a change
            // (marked, or another count) is rebuilt here.
            if (!changed) existing = slot.entry;
        }
    }
    // Outside the block above because scheduling locks the same mutex, which is not recursive;
    // calling it with the lock held would deadlock.
    if (existing) {
        // Needs an engine owned by a shared pointer, since the thread takes a share of it.
        schedule_parameter_index_rebuild(session.engine().shared_from_this(), user.id);
        return existing;
    }
    // Reached with no entry or with one that misses a change; the caller waits for the build and
    // gets current data.
    return build_parameter_index_cache(session, user);
}

IndexEntryPtr build_parameter_index_cache(DbSession& session, const User& user) {
    IndexState& s = state();
    const double started = monotonic_seconds();
    BuildToken token;
    {
        std::lock_guard lock(s.mutex);
        // Taken before anything is read, so a mark at any later moment of the build changes the
        // token compared at the end.
        token = current_token(s, user.id);
    }
    auto entry = std::make_shared<IndexEntry>();
    const auto timer = std::chrono::steady_clock::now();

    // Has to come before the rows are read, or the summaries would be made from columns still
    // outdated.
    backfill_search_fields_for_user(session, user.id);
    // Read before the rows: a change committed in between leaves the entry with an older
    // mark than its rows, so the next read builds again rather than missing it.
    const ParameterCatalogueState state = parameter_catalogue_state(session, user.id);
    entry->total = state.active;
    entry->changed_by = state.changed_by;
    const auto rows = active_parameter_index_columns(session, user.id);
    entry->summaries.reserve(rows.size());
    GroupCounter groups;
    GroupCounter calculation_groups;
    for (const auto& row : rows) {
        entry->summaries.push_back(summary_of(row));
        const auto& summary = entry->summaries.back();
        groups.add(summary.category, summary.parameter_type);
        // Tests the role after summary_of has filled in the default, so rows stored without a role
        // are included.
        if (summary.parameter_role == "calculation") {
            calculation_groups.add(or_general(summary.category),
                                   or_general(summary.parameter_type));
            entry->calculation_ids.push_back(summary.id);
        }
    }
    entry->groups = groups.take();
    entry->calculation_tree = sorted_tree(calculation_groups);

    // The hook is copied so that it runs without the mutex; a build held there would otherwise
    // block every other index call.
    std::function<void(RecordId)> pause;
    {
        std::lock_guard lock(s.mutex);
        pause = s.build_pause;
    }
    if (pause) pause(user.id);

    IndexEntryPtr stored = entry;
    {
        std::lock_guard lock(s.mutex);
        // A mark that landed during the build leaves the entry expired (and, when it
        // was the owner's, to be rebuilt by the owner's next read).
        const BuildToken now_token = current_token(s, user.id);
        // Suppose the build began at epoch 4, generation 2. A mark by the user gives 4 and 3: the
        // entry is stored expired and flagged, so the next read rebuilds first. A mark of everyone
        // gives 5 and 2: it is stored expired but unflagged, so the next read may serve it while a
        // thread replaces it.
        const bool fresh = now_token == token;
        // The lifetime runs from the start of the build, not its end: a build begun at 1000 s
        // expires at 2800 s however long it took.
        s.entries[user.id] = Slot{stored, fresh ? started + PARAMETER_INDEX_CACHE_TTL : 0.0,
                                  now_token.generation != token.generation};
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - timer).count();
    if (seconds > SLOW_BUILD_SECONDS)
        index_log()->warn("parameter index rebuilt in {:.2f}s for {} parameters", seconds,
                          entry->total);
    return stored;
}

void clear_parameter_index_cache(std::optional<RecordId> user_id) {
    IndexState& s = state();
    std::lock_guard lock(s.mutex);
    if (user_id) {
        // Raised whether or not an entry exists, because a build may be running that has not
        // stored one yet.
        ++s.generations[*user_id];
        auto it = s.entries.find(*user_id);
        if (it != s.entries.end()) {
            it->second.expires_at = 0.0;
            it->second.changed_by_owner = true;
        }
        return;
    }
    ++s.epoch;
    // Leaves changed_by_owner alone, so unless a change shows in the count or change mark, readers
    // get the expired entries at once and each user is rebuilt in the background on the next read.
    for (auto& [id, slot] : s.entries) slot.expires_at = 0.0;
}

void schedule_parameter_index_rebuild(std::shared_ptr<Engine> engine, RecordId user_id) {
    IndexState& s = state();
    {
        std::lock_guard lock(s.mutex);
        // Check and registration are one step under the mutex, so of two simultaneous readers only
        // one starts a thread.
        if (!s.rebuilding.insert(user_id).second) return;
        // Counted before the thread exists, so a waiter cannot see zero between the scheduling and
        // the thread's first step.
        ++s.threads_running;
    }
    try {
        std::thread(run_rebuild, std::move(engine), user_id).detach();
    } catch (...) {
        // Starting a thread can fail. The registration is undone then, or the user would count as
        // rebuilding for good and get no further background rebuild.
        std::lock_guard lock(s.mutex);
        s.rebuilding.erase(user_id);
        --s.threads_running;
        s.threads_done.notify_all();
        throw;
    }
}

namespace {

// Calls `take` with every summary that passes, in index order.
template <class Take>
void each_matching_summary(const IndexEntry& entry, std::string_view query,
                           std::string_view category, std::string_view type, std::string_view role,
                           Take&& take) {
    // The filters are normalized once, before the loop, to compare with the stored keys. The query
    // may match anywhere inside the haystack, category and type must equal the whole key, and the
    // role is compared as written. A filter with an empty key restricts nothing.
    const std::string query_key = normalize_search_key(query);
    const std::string category_key = normalize_search_key(category);
    const std::string type_key = normalize_search_key(type);
    for (const auto& summary : entry.summaries) {
        if (!role.empty() && summary.parameter_role != role) continue;
        if (!query_key.empty() && summary.haystack.find(query_key) == std::string::npos) continue;
        if (!category_key.empty() && summary.category_key != category_key) continue;
        if (!type_key.empty() && summary.type_key != type_key) continue;
        take(summary);
    }
}

}  // namespace

std::vector<IndexSummary> filter_parameter_index(const IndexEntry& entry, std::string_view query,
                                                 std::string_view category, std::string_view type,
                                                 std::string_view role) {
    std::vector<IndexSummary> out;
    // Copies the summaries, so the result stays valid after the entry is replaced.
    each_matching_summary(entry, query, category, type, role,
                          [&](const IndexSummary& summary) { out.push_back(summary); });
    return out;
}

std::vector<RecordId> filtered_parameter_ids(const IndexEntry& entry, std::string_view query,
                                             std::string_view category, std::string_view type,
                                             std::string_view role) {
    // The unfiltered calculation list needs no scan: the build collected these ids in index order
    // with the same role test, so both ways give the same result.
    if (role == "calculation" && normalize_search_key(query).empty() &&
        normalize_search_key(category).empty() && normalize_search_key(type).empty())
        return entry.calculation_ids;
    std::vector<RecordId> out;
    each_matching_summary(entry, query, category, type, role,
                          [&](const IndexSummary& summary) { out.push_back(summary.id); });
    return out;
}

std::vector<IndexGroup> parameter_index_group_tree(
    const IndexEntry& entry, const std::vector<CalculationCategory>* categories,
    const std::vector<CalculationSubcategory>* subcategories, std::string_view role) {
    std::vector<IndexGroup> groups;
    if (role == "calculation") {
        // A copy, because empty categories are inserted below and the entry is shared with other
        // readers.
        groups = entry.calculation_tree;
    } else {
        GroupCounter counter;
        if (!role.empty()) {
            for (const auto& summary : entry.summaries)
                if (summary.parameter_role == role)
                    counter.add(or_general(summary.category), or_general(summary.parameter_type));
        } else {
            // Without a role the counts the build already made are added up again, instead of
            // going through the summaries.
            for (const auto& group : entry.groups)
                for (const auto& type : group.types) counter.add(group.name, type.name, type.count);
        }
        groups = sorted_tree(counter);
    }
    // Runs after the sort, which tree_group relies on. Categories that already have parameters
    // keep their counts; the others appear with 0. A null list adds nothing.
    if (categories)
        for (const auto& category : *categories) tree_group(groups, or_general(category.name));
    if (subcategories)
        for (const auto& subcategory : *subcategories)
            add_tree_type(tree_group(groups, or_general(subcategory.category)),
                          or_general(subcategory.name));
    return groups;
}

// ---- lookups ----------------------------------------------------------------------

std::int64_t active_parameter_count(DbSession& session, const User& user) {
    return count_active_parameters(session, user.id);
}

std::vector<CalculationParameter> parameter_rows_by_ids(DbSession& session, const User& user,
                                                        const std::vector<RecordId>& ids,
                                                        ParameterPoints points) {
    if (ids.empty()) return {};
    // Ids {7, 3, 7, 9} with 9 unknown are queried as {3, 7, 9} and answered as the rows 7, 3, 7:
    // the query gets each id once, and the loop at the end restores the caller's order and
    // repeats.
    std::vector<RecordId> unique = ids;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    auto found = points == ParameterPoints::loaded
                     ? active_parameters_with_ids(session, user.id, unique)
                     : active_parameters_with_ids_without_points(session, user.id, unique);
    // Points into `found`, which must stay unchanged until the rows are copied out.
    std::map<RecordId, const CalculationParameter*> by_id;
    for (const auto& parameter : found) by_id[parameter.id] = &parameter;
    std::vector<CalculationParameter> out;
    for (const RecordId id : ids)
        if (auto it = by_id.find(id); it != by_id.end()) out.push_back(*it->second);
    return out;
}

namespace {

// About 2 MB at most; a full map starts afresh.
constexpr std::size_t MAX_KEPT_POINT_COUNTS = 50'000;

// A kept count is used only if both owner and stamp match; the stamp of a changed catalogue
// differs, so old counts need no explicit removal.
struct KeptPointCount {
    RecordId owner = 0;
    CatalogueStamp stamp;
    std::int64_t count = 0;
};

struct KeptPointCounts {
    std::mutex mutex;
    std::unordered_map<RecordId, KeptPointCount> counts;

    KeptPointCounts() {
        // Capturing `this` works because the one instance is a function-local static that is never
        // moved.
        register_cache_clear([this] {
            std::lock_guard lock(mutex);
            counts.clear();
        });
    }
};

KeptPointCounts& kept_point_counts() {
    static KeptPointCounts instance;
    return instance;
}

}  // namespace

std::map<RecordId, std::int64_t> kept_curve_point_counts(
    DbSession& session, RecordId owner, const std::vector<RecordId>& ids,
    const std::optional<CatalogueStamp>& stamp) {
    std::map<RecordId, std::int64_t> out;
    std::vector<RecordId> uncounted;
    KeptPointCounts& kept = kept_point_counts();
    // Splits the ids into those answered from memory and those still to count. The lock ends with
    // the block, so the query below runs without it.
    if (stamp) {
        std::lock_guard lock(kept.mutex);
        for (const RecordId id : ids) {
            const auto it = kept.counts.find(id);
            if (it != kept.counts.end() && it->second.owner == owner && it->second.stamp == *stamp)
                out[id] = it->second.count;
            else
                uncounted.push_back(id);
        }
    } else {
        uncounted = ids;
    }
    if (uncounted.empty()) return out;
    const auto counted = curve_point_counts(session, owner, uncounted);
    for (const RecordId id : uncounted) {
        const auto it = counted.find(id);
        // The query result may lack an id; it is recorded as 0, and that 0 is kept too, so
        // parameters without points are not counted again either.
        out[id] = it != counted.end() ? it->second : 0;
    }
    if (stamp) {
        std::lock_guard lock(kept.mutex);
        // With 49,950 counts kept and 100 to add, the sum 50,050 is over the limit, so the map is
        // emptied and then holds just the new 100. Ids that would only overwrite an old count are
        // included in the sum.
        if (kept.counts.size() + uncounted.size() > MAX_KEPT_POINT_COUNTS) kept.counts.clear();
        // Stored under the stamp read before counting. If the catalogue changes in between, the
        // next caller brings a newer stamp and counts again.
        for (const RecordId id : uncounted) kept.counts[id] = {owner, *stamp, out[id]};
    }
    return out;
}

std::vector<CalculationParameter> parameter_rows(DbSession& session, const User& user,
                                                 ParameterPoints points) {
    auto rows = points == ParameterPoints::loaded
                    ? active_parameters(session, user.id)
                    : active_parameters_without_points(session, user.id);
    // Holds the folded names so that each row is folded once rather than in every comparison, and
    // a pointer so that sorting moves no whole records. `rows` must not grow while these pointers
    // are in use.
    struct Keyed {
        std::string category, name;
        CalculationParameter* parameter;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) keyed.push_back({fold_case(row.category), fold_case(row.name), &row});
    // Stable, so rows equal in category, name and creation time keep the order the query gave
    // them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.category != b.category) return a.category < b.category;
        if (a.name != b.name) return a.name < b.name;
        return a.parameter->created_at > b.parameter->created_at;
    });
    std::vector<CalculationParameter> out;
    out.reserve(rows.size());
    // Each row has exactly one pointer here, so it is moved from only once.
    for (auto& item : keyed) out.push_back(std::move(*item.parameter));
    return out;
}

// ---- search-key upkeep --------------------------------------------------------------

std::int64_t backfill_parameter_search_fields(DbSession& session, std::optional<RecordId> owner) {
    const std::int64_t count = refresh_parameters(session, owner);
    // Commits everything pending in the session, not just the search columns. That is why
    // backfill_search_fields_for_user calls the refresh functions directly and leaves the commit
    // to its helper.
    if (count > 0) session.commit();
    return count;
}

std::int64_t backfill_category_search_fields(DbSession& session, std::optional<RecordId> owner) {
    const std::int64_t count = refresh_categories(session, owner);
    if (count > 0) session.commit();
    return count;
}

std::int64_t backfill_product_search_fields(DbSession& session, std::optional<RecordId> owner) {
    const std::int64_t count = refresh_products(session, owner);
    if (count > 0) session.commit();
    return count;
}

void backfill_search_fields_for_user(DbSession& session, RecordId owner) {
    IndexState& s = state();
    // Includes the engine's serial because owner ids repeat between databases.
    const std::pair<std::uint64_t, RecordId> key{session.engine().serial(), owner};
    {
        std::lock_guard lock(s.mutex);
        if (s.backfilled.contains(key)) return;
    }
    // Never commits a handler's work: on PostgreSQL a session of its own; on SQLite the
    // request's only while it has written nothing, else the changes stay in the
    // request's transaction and the owner is tried again by the next build.
    // The search columns can as well be filled by a later build: where another writer holds
    // the database (SQLite) or the owner's catalogue (PostgreSQL: an edit or a restore, whose
    // rows these updates would wait for, out of their lock order), the page is served without
    // them and the owner stays out of the set.
    const bool joined = helper_joins_request(session);
    std::int64_t parameters = 0;
    std::int64_t categories = 0;
    std::int64_t products = 0;
    bool catalogue_busy = false;
    const DerivedWrite outcome = commit_derived_unless_busy(session, [&](DbSession& helper) {
        if (!try_lock_owner_catalogue(helper, owner)) {
            // The flag is needed because returning false also means that nothing was outdated;
            // without it a busy owner would be entered in the set and not tried again.
            catalogue_busy = true;
            return false;
        }
        parameters = refresh_parameters(helper, owner);
        categories = refresh_categories(helper, owner);
        products = refresh_products(helper, owner);
        return parameters + categories + products > 0;
    });
    if (outcome == DerivedWrite::left_for_later || catalogue_busy) {
        index_log()->debug("search fields of user {} left for later: the database is busy", owner);
        return;
    }
    // Work done inside the request's own transaction can still be rolled back with it, so the
    // owner is remembered only when the helper was separate.
    if (!joined) {
        std::lock_guard lock(s.mutex);
        s.backfilled.insert(key);
    }
    if (parameters + categories + products > 0)
        index_log()->info(
            "search fields backfilled for user {}: {} parameters, {} categories, {} products",
            owner, parameters, categories, products);
}

void warm_parameter_index_cache(std::shared_ptr<Engine> engine) {
    try {
        DbSession session = engine->session();
        for (const auto& [owner, count] :
             owners_by_active_parameter_count(session, PARAMETER_INDEX_WARMUP_LIMIT)) {
            // Owners whose parameters fit on one page (up to 100) are left to build on their first
            // read.
            if (count <= PARAMETER_PAGE_SIZE) continue;
            auto user = find_record<User>(session, owner);
            if (!user || !user->is_active) continue;
            backfill_search_fields_for_user(session, owner);
            build_parameter_index_cache(session, *user);
        }
        session.close();
    } catch (...) {
        // Caught here because this is a thread body. A failure at one owner also ends the warm-up
        // for those after it; their entries are then built on first read.
        log_error_with_trace(*index_log(), "parameter index warmup failed");
    }
}

void start_parameter_index_warmup(std::shared_ptr<Engine> engine) {
    IndexState& s = state();
    {
        std::lock_guard lock(s.mutex);
        // Raised before the thread starts, so that a wait begun right afterwards includes the
        // warm-up.
        ++s.threads_running;
    }
    std::thread([engine = std::move(engine)] {
        name_this_thread("parameter-index-warmup");
        warm_parameter_index_cache(engine);
        IndexState& st = state();
        std::lock_guard lock(st.mutex);
        --st.threads_running;
        st.threads_done.notify_all();
    }).detach();
}

// ---- process state --------------------------------------------------------------------

void reset_parameter_index_state() {
    IndexState& s = state();
    std::lock_guard lock(s.mutex);
    // The set of running rebuilds and the thread count are left alone, because the threads still
    // running take themselves out when they finish.
    s.entries.clear();
    s.backfilled.clear();
    // Builds still running must not store a fresh entry of the old data.
    ++s.epoch;
}

void wait_for_parameter_index_threads() {
    IndexState& s = state();
    std::unique_lock lock(s.mutex);
    // The wait releases the mutex, which the finishing threads need to lower the count. Threads
    // started after the return are not covered.
    s.threads_done.wait(lock, [&] { return s.threads_running == 0; });
}

bool parameter_index_rebuild_running(RecordId user_id) {
    IndexState& s = state();
    std::lock_guard lock(s.mutex);
    return s.rebuilding.count(user_id) > 0;
}

std::optional<StoredIndexEntry> stored_parameter_index(RecordId user_id) {
    IndexState& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(user_id);
    if (it == s.entries.end()) return std::nullopt;
    // Judges freshness by expiry alone; a change visible only in the database is not noticed here,
    // unlike in parameter_index.
    return StoredIndexEntry{it->second.entry, it->second.expires_at > monotonic_seconds()};
}

void set_parameter_index_build_pause(std::function<void(RecordId)> pause) {
    IndexState& s = state();
    std::lock_guard lock(s.mutex);
    // A build that has already copied the previous callback still runs that one; an empty function
    // turns the pause off for later builds.
    s.build_pause = std::move(pause);
}

}  // namespace zelmo::calculation
