#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The per-user parameter index: the plain search columns of a user's active
// parameters, held in the process so that lists filter and count without deciphering.
// An entry is fresh for PARAMETER_INDEX_CACHE_TTL seconds on the monotonic clock while
// the count of active parameters and the owner's catalogue change mark (read together at
// every read; PostgreSQL, where other processes change the catalogue) stay and nobody
// marks it. An entry that misses a change (marked by the owner's change in this process,
// another count or another change mark) is rebuilt in the owner's next read, so a change
// shows on the next page of any process; an entry that merely aged (or a mark of
// every user) is served stale while one background rebuild (its own thread and database
// session) replaces it.

inline constexpr double PARAMETER_INDEX_CACHE_TTL = 1800.0;
inline constexpr std::size_t PARAMETER_INDEX_WARMUP_LIMIT = 5;
inline constexpr std::int64_t PARAMETER_PAGE_SIZE = 100;
inline constexpr std::int64_t SETTINGS_PARAMETER_PAGE_SIZE = 100;

struct IndexSummary {
    core::RecordId id = 0;
    std::string parameter_type;
    std::string category;
    std::string category_key;
    std::string type_key;
    std::string haystack;
    std::string parameter_role;
};

struct IndexTypeCount {
    std::string name;
    std::int64_t count = 0;
};

struct IndexGroup {
    std::string name;
    std::int64_t count = 0;
    std::vector<IndexTypeCount> types;  // in order of first appearance (tree: by name)
};

// Never changed once stored; readers share it.
struct IndexEntry {
    std::int64_t total = 0;
    std::int64_t changed_by = 0;          // the owner's catalogue change mark it was built at
    std::vector<IndexSummary> summaries;  // newest first
    std::vector<IndexGroup> groups;       // in order of first appearance
    // The groups of the summaries of the role "calculation" as the lists show them: by
    // name, each with its types by name. Built with the summaries, so a page that shows
    // the tree adds only its empty categories and subcategories.
    std::vector<IndexGroup> calculation_tree;
    // The ids of the summaries of the role "calculation", in index order: the unfiltered
    // lists.
    std::vector<core::RecordId> calculation_ids;
};

using IndexEntryPtr = std::shared_ptr<const IndexEntry>;

// The user's entry; built in the caller's session when there is none or it misses a
// change, served stale (and rebuilt in the background) when it only aged.
IndexEntryPtr parameter_index(core::DbSession& session, const core::User& user);
// Builds, stores (replacing any entry) and returns a new entry.
IndexEntryPtr build_parameter_index_cache(core::DbSession& session, const core::User& user);
// Marks the user's entry (every entry without an id) expired; the user's own mark makes
// the user's next read rebuild. A build that is running for the user stores its entry
// as already marked, so the mark is not lost.
void clear_parameter_index_cache(std::optional<core::RecordId> user_id = std::nullopt);
// Starts a background rebuild unless one runs for the user.
void schedule_parameter_index_rebuild(std::shared_ptr<core::Engine> engine, core::RecordId user_id);

std::vector<IndexSummary> filter_parameter_index(const IndexEntry& entry,
                                                 std::string_view query = {},
                                                 std::string_view category = {},
                                                 std::string_view type = {},
                                                 std::string_view role = {});
// The ids of the summaries filter_parameter_index answers, without copying them.
std::vector<core::RecordId> filtered_parameter_ids(const IndexEntry& entry,
                                                   std::string_view query = {},
                                                   std::string_view category = {},
                                                   std::string_view type = {},
                                                   std::string_view role = {});
// The role "calculation" starts from the entry's own tree; another role counts the
// summaries of that role.
std::vector<IndexGroup> parameter_index_group_tree(
    const IndexEntry& entry, const std::vector<core::CalculationCategory>* categories = nullptr,
    const std::vector<core::CalculationSubcategory>* subcategories = nullptr,
    std::string_view role = {});

// ---- lookups ------------------------------------------------------------------

std::int64_t active_parameter_count(core::DbSession& session, const core::User& user);
// Whether a lookup reads the parameters' curve points too; lists that only show the
// parameters leave them out (an empty `points`).
enum class ParameterPoints { loaded, left_out };

// In the order of the ids; unknown ids skipped, repeated ids repeated.
std::vector<core::CalculationParameter> parameter_rows_by_ids(
    core::DbSession& session, const core::User& user, const std::vector<core::RecordId>& ids,
    ParameterPoints points = ParameterPoints::loaded);
// The number of curve points of each of the owner's parameters among the ids (0 for none).
// A count is kept process-wide with the owner's catalogue stamp it was made at; while
// `stamp` (read before, nothing written in the session since) is that one, it is not
// counted again. No stamp counts every one.
std::map<core::RecordId, std::int64_t> kept_curve_point_counts(
    core::DbSession& session, core::RecordId owner, const std::vector<core::RecordId>& ids,
    const std::optional<core::CatalogueStamp>& stamp);
// By lower-cased category, then lower-cased name; among equals the newest first.
std::vector<core::CalculationParameter> parameter_rows(
    core::DbSession& session, const core::User& user,
    ParameterPoints points = ParameterPoints::loaded);

// ---- search-key upkeep ------------------------------------------------------------

// Each commits the session it is given when it changed a record.
std::int64_t backfill_parameter_search_fields(core::DbSession& session,
                                              std::optional<core::RecordId> owner = std::nullopt);
std::int64_t backfill_category_search_fields(core::DbSession& session,
                                             std::optional<core::RecordId> owner = std::nullopt);
std::int64_t backfill_product_search_fields(core::DbSession& session,
                                            std::optional<core::RecordId> owner = std::nullopt);
// The three backfills for one owner, once per database of the process (again after a
// failure, and after a restore empties the memory), in a derived write of its own
// (commit_derived_unless_busy): the search columns of catalogue records stored without them
// are what a reading page may write besides what it makes on first use. A database busy with
// another writer (SQLite), or an owner's catalogue another transaction holds (PostgreSQL),
// leaves them for a later build; the page is served without them.
void backfill_search_fields_for_user(core::DbSession& session, core::RecordId owner);

// The body of the start-up thread: builds the index of the largest owners.
void warm_parameter_index_cache(std::shared_ptr<core::Engine> engine);
// Starts the daemon thread "parameter-index-warmup"; does not wait for it.
void start_parameter_index_warmup(std::shared_ptr<core::Engine> engine);

// ---- process state ------------------------------------------------------------------

// Empties the map and both sets (a restored database, a test's fresh database).
void reset_parameter_index_state();
// Waits until no background rebuild or warm-up runs.
void wait_for_parameter_index_threads();
bool parameter_index_rebuild_running(core::RecordId user_id);
// The stored entry as it is, and whether it counts as fresh now; no query.
struct StoredIndexEntry {
    IndexEntryPtr entry;
    bool fresh = false;
};
std::optional<StoredIndexEntry> stored_parameter_index(core::RecordId user_id);
// Called by every build between reading the rows and storing its entry (tests hold a
// build there); empty by default.
void set_parameter_index_build_pause(std::function<void(core::RecordId user_id)> pause);

}  // namespace zelmo::calculation
