/*
 * Holds the SQL reads of a user's catalogue, from parameters and categories to articles and curve
 * points, and narrow updates of their search columns. Finders pair a condition constant with named
 * values; lists of ids or keys go through records_in, which splits them into batches and merges
 * the results by id. parameter_catalogue_state and catalogue_stamp report a mark that moves with
 * changes, so a caller can tell whether something it kept still holds. Nothing here commits, so
 * the updates take effect with the caller's transaction.
 */
#include "app/calculation/catalogue/calculation_queries.h"
#include <array>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "app/core/db/bound_list.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/shared_state_queries.h"
#include "app/core/records/record_counts.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {
namespace {

// Complete with its order, so no further condition can be appended; OWNER_ACTIVE is the form that
// takes one.
constexpr const char* ACTIVE_BY_ID = "owner_id = :owner_id AND is_active = :active ORDER BY id";
constexpr std::string_view OWNER_ACTIVE = "owner_id = :owner_id AND is_active = :active";
constexpr std::string_view OWNER = "owner_id = :owner_id";
// Stands where an owner condition would be, so that the text that follows can begin with AND in
// both cases.
constexpr std::string_view EVERY_ROW = "1 = 1";
// If several active rows share a key, the lowest id wins, so repeated lookups give the same row.
constexpr std::string_view ACTIVE_CATEGORY_WITH_KEY =
    "owner_id = :owner_id AND is_active = :active AND name_index = :key ORDER BY id LIMIT 1";
constexpr std::string_view ACTIVE_SUBCATEGORY_WITH_KEYS =
    "owner_id = :owner_id AND is_active = :active AND category_index = :category_key AND "
    "name_index = :name_key ORDER BY id LIMIT 1";
// The id decides between rows with the same created_at, which keeps the order fixed from one call
// to the next.
constexpr std::string_view ACTIVE_OLDEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at, id";
// One batch of a whole table, every owner's rows, in id order.
constexpr std::string_view ID_BATCH_AFTER = "id > :after ORDER BY id LIMIT :limit";

// Gives the table name as the session's engine spells it, for the statements below that are
// written out instead of going through find_records.
template <class R>
std::string table_of(DbSession& session) {
    return session.engine().table(record_table<R>().name);
}

// " AND column IN (:v0, :v1, ...)" for one batch of values, appended to params.
template <class T>
std::string in_list(std::string_view column, const std::vector<T>& values, std::size_t start,
                    NamedValues& params) {
    // Begins with AND and so needs a condition in front of it. The values are bound by name and do
    // not become part of the SQL text. Both callers loop over batches, so an empty list does not
    // get here and no empty IN () arises.
    return " AND " + std::string(column) + " IN (" +
           bound_list("v", bound_batch(values, start), params) + ")";
}

// Records whose column is one of the values, merged over batches and ordered by id.
template <class R, class T>
std::vector<R> records_in(DbSession& session, std::string_view head, const NamedValues& head_params,
                          std::string_view column, const std::vector<T>& values,
                          bool with_children = true) {
    std::vector<R> out;
    // Batches limit how many values one statement binds. An empty list runs no query and gives an
    // empty result. The values should be distinct, since one that falls into two batches brings
    // its rows twice.
    for (std::size_t start = 0; start < values.size(); start += BOUND_LIST_BATCH) {
        // Starts again from the head's values in each round, because in_list adds names such as
        // :v0 and :v1 that would otherwise pile up from batch to batch.
        NamedValues params = head_params;
        std::string where =
            std::string(head) + in_list(column, values, start, params) + " ORDER BY id";
        for (auto& record : with_children
                                ? find_records<R>(session, where, params)
                                : find_records_without_children<R>(session, where, params))
            out.push_back(std::move(record));
    }
    // A batch comes back ordered by id, but the batches follow the order of values: id 9 from the
    // first and 4 from the second would stand as 9, 4. A single batch is in order already.
    if (values.size() > BOUND_LIST_BATCH)
        std::stable_sort(out.begin(), out.end(),
                         [](const R& a, const R& b) { return a.id < b.id; });
    return out;
}

// The engines (by serial) whose database was found to have the curve points' change
// trigger. The schema upkeep makes it at start and nothing drops it, so once found it is
// not asked for again; while it is missing every stamp asks anew.
class PointsTriggerSeen {
  public:
    // contains and insert take the lock separately, so two threads may both miss and both ask the
    // database; the set takes the second insert without effect.
    bool contains(std::uint64_t engine) {
        std::lock_guard lock(mutex_);
        return engines_.contains(engine);
    }
    void insert(std::uint64_t engine) {
        std::lock_guard lock(mutex_);
        engines_.insert(engine);
    }

  private:
    // Guards engines_, since the one object from points_trigger_seen serves sessions on different
    // threads.
    std::mutex mutex_;
    std::set<std::uint64_t> engines_;
};

PointsTriggerSeen& points_trigger_seen() {
    // Made on the first call; the language guarantees that this happens once even if several
    // threads call at the same time.
    static PointsTriggerSeen seen;
    return seen;
}

// Without an owner the clause covers the rows of all owners. owner_id is bound just when the
// clause names it, so no value is left without its place in the SQL.
std::string owner_clause(std::optional<RecordId> owner, NamedValues& params) {
    if (!owner) return std::string(EVERY_ROW);
    params.add("owner_id", *owner);
    return std::string(OWNER);
}

}  // namespace

std::int64_t count_active_parameters(DbSession& session, RecordId owner) {
    return owner_count(session, owner, KeptList::active_parameters);
}

// Returns the number of active parameters with the change mark. Outside PostgreSQL the mark is 0,
// so there the count is all that can reveal a change.
ParameterCatalogueState parameter_catalogue_state(DbSession& session, RecordId owner) {
    if (session.dialect() != Dialect::postgresql)
        return {count_active_parameters(session, owner), 0};
    // The kept count and the mark in one statement, so both are of one snapshot. Within a
    // transaction that changed the owner's catalogue, its own (negative) number stands in
    // for the mark, which it sets only at commit: what it reads is kept for it alone.
    const auto row = session.query_one(
        "SELECT " + kept_count_sql(session.engine(), KeptList::active_parameters, "count_owner") +
            ", (SELECT c.changed_by FROM " + session.engine().table(CATALOGUE_CHANGES_TABLE) +
            " c WHERE c.owner_id = :count_owner), CASE WHEN " +
            own_pending_mark_sql(session.engine().table(CATALOGUE_PENDING_MARKS_TABLE),
                                 "pending_owner") +
            " THEN -txid_current_if_assigned() END",
        {{"count_owner", owner}, {"pending_owner", owner}});
    if (!row) return {};
    // The CASE has no ELSE, so column 2 is null unless this transaction has a pending mark; then
    // the stored mark counts, or 0 without one. With 12 parameters and mark 8150 the result is 12
    // and 8150, and with a change pending in transaction 8200 it is 12 and -8200.
    return {row->integer(0).value_or(0), row->integer(2).value_or(row->integer(1).value_or(0))};
}

// nullopt means that the state cannot be told, so a caller must take it as unknown and not as
// unchanged. The engine's serial is part of the stamp, which keeps equal numbers from two
// databases apart.
std::optional<CatalogueStamp> catalogue_stamp(DbSession& session, RecordId owner) {
    const std::uint64_t engine = session.engine().serial();
    if (session.dialect() != Dialect::postgresql) {
        // Here the commit count from the start of the transaction takes the place of the mark. It
        // is not kept per owner, so another user's commit gives a new stamp too.
        const auto commits = session.sqlite_commits_at_begin();
        if (!commits) return std::nullopt;
        return CatalogueStamp{engine, static_cast<std::int64_t>(*commits)};
    }
    // No row yet reads as 0: the first change makes one with its own transaction. Without
    // the points' trigger or the one that applies the marks at commit (a role that could not
    // make them) changes go unmarked. A transaction that changed the owner's catalogue sets
    // the mark only at commit, so for it the mark stands for nothing.
    const std::string changes_table = session.engine().table(CATALOGUE_CHANGES_TABLE);
    const std::string pending_table = session.engine().table(CATALOGUE_PENDING_MARKS_TABLE);
    // Both branches below begin with these two columns, so column 0 is the mark and column 1 the
    // pending change, whichever of them ran.
    const std::string read = "SELECT (SELECT c.changed_by FROM " + changes_table +
                             " c WHERE c.owner_id = :owner_id), " +
                             own_pending_mark_sql(pending_table, "pending_owner");
    std::optional<SqlRow> row;
    // With the triggers already found for this engine the short statement is enough. Before that,
    // one statement reads the mark and asks for both triggers as column 2, without a second query.
    if (points_trigger_seen().contains(engine)) {
        row = session.query_one(read, {{"owner_id", owner}, {"pending_owner", owner}});
        if (!row) return std::nullopt;
    } else {
        const std::string points = session.engine().table(CURVE_POINTS_TABLE);
        const auto found = session.query_one(
            read + ", " + trigger_found_sql("points") + " AND " + trigger_found_sql("apply"),
            {{"owner_id", owner},
             {"pending_owner", owner},
             {"points_table", points},
             {"points_trigger",
              std::string(CURVE_POINTS_TABLE) + std::string(CATALOGUE_CHANGE_TRIGGER_SUFFIX)},
             {"apply_table", pending_table},
             {"apply_trigger", std::string(CATALOGUE_PENDING_MARKS_TABLE) +
                                   std::string(PENDING_MARKS_APPLY_SUFFIX)}});
        // A null flag counts as not found. The engine is noted after this check, since one noted
        // too early would hand out stamps that miss changes.
        if (!found || !found->flag(2).value_or(false)) return std::nullopt;
        points_trigger_seen().insert(engine);
        row = found;
    }
    // A null flag counts as a pending change: no stamp is given rather than one that may not fit.
    if (row->flag(1).value_or(true)) return std::nullopt;
    return CatalogueStamp{engine, row->integer(0).value_or(0)};
}

std::vector<std::pair<RecordId, std::int64_t>> owners_by_active_parameter_count(DbSession& session,
                                                                                std::size_t limit) {
    // Owners without an active parameter form no group and are absent. Equal counts are ordered by
    // owner id: with 9, 5 and 5 parameters for owners 2, 3 and 1, a limit of 2 gives owner 2 and
    // then owner 1.
    std::vector<std::pair<RecordId, std::int64_t>> out;
    for (const auto& row :
         session.query("SELECT owner_id, COUNT(*) AS parameter_count FROM " +
                           table_of<CalculationParameter>(session) +
                           " WHERE is_active = :active GROUP BY owner_id"
                           " ORDER BY parameter_count DESC, owner_id LIMIT :limit",
                       {{"active", true}, {"limit", static_cast<std::int64_t>(limit)}}))
        out.emplace_back(row.integer(0).value_or(0), row.integer(1).value_or(0));
    return out;
}

std::vector<ParameterIndexColumns> active_parameter_index_columns(DbSession& session,
                                                                  RecordId owner) {
    std::vector<ParameterIndexColumns> out;
    // The column numbers below follow the SELECT list, so both must change together. A NULL text
    // stays unset, except parameter_role, which becomes an empty text. Newest rows come first, and
    // for the same created_at the higher id.
    for (const auto& row : session.query(
             "SELECT id, category_label, type_label, category_index, type_index, search_index, "
             "parameter_role FROM " +
                 table_of<CalculationParameter>(session) +
                 " WHERE owner_id = :owner_id AND is_active = :active"
                 " ORDER BY created_at DESC, id DESC",
             {{"owner_id", owner}, {"active", true}}))
        out.push_back({.id = row.integer(0).value_or(0),
                       .category_label = row.text(1),
                       .type_label = row.text(2),
                       .category_index = row.text(3),
                       .type_index = row.text(4),
                       .search_index = row.text(5),
                       .parameter_role = row.text(6).value_or("")});
    return out;
}

// Reads the child records too, so the curve points come along; the next function returns the same
// rows without them.
std::vector<CalculationParameter> active_parameters(DbSession& session, RecordId owner) {
    return find_records<CalculationParameter>(session, ACTIVE_BY_ID,
                                              {{"owner_id", owner}, {"active", true}});
}

// For callers that can do without the points or add them later through load_curve_points for the
// parameters that need them.
std::vector<CalculationParameter> active_parameters_without_points(DbSession& session,
                                                                   RecordId owner) {
    return find_records_without_children<CalculationParameter>(
        session, ACTIVE_BY_ID, {{"owner_id", owner}, {"active", true}});
}

// Asks for the three columns in COLUMNS, so a record from here is incomplete: its other fields
// should not be relied on, and it should not be saved back.
std::vector<CalculationParameter> active_parameter_names(DbSession& session, RecordId owner) {
    static constexpr std::array<std::string_view, 3> COLUMNS{"name_encrypted", "type_encrypted",
                                                             "category_encrypted"};
    return find_record_columns<CalculationParameter>(session, COLUMNS, ACTIVE_BY_ID,
                                                     {{"owner_id", owner}, {"active", true}});
}

// An id that is unknown, inactive or another owner's is left out without an error, so the result
// can be shorter than ids. It is ordered by id and not by the order of the list.
std::vector<CalculationParameter> active_parameters_with_ids(DbSession& session, RecordId owner,
                                                             const std::vector<RecordId>& ids) {
    return records_in<CalculationParameter>(session, OWNER_ACTIVE,
                                            {{"owner_id", owner}, {"active", true}}, "id", ids);
}

std::vector<CalculationParameter> active_parameters_with_ids_without_points(
    DbSession& session, RecordId owner, const std::vector<RecordId>& ids) {
    return records_in<CalculationParameter>(
        session, OWNER_ACTIVE, {{"owner_id", owner}, {"active", true}}, "id", ids, false);
}

// Fills in the points of parameters that were loaded without them, in the caller's own objects.
// The pointers must not be null.
void load_curve_points(DbSession& session, RecordId owner,
                       const std::vector<CalculationParameter*>& parameters) {
    std::map<RecordId, CalculationParameter*> by_id;
    for (CalculationParameter* parameter : parameters) {
        // The query for the points has no owner condition, so this check is what limits them to
        // the owner. Another owner's parameter keeps the points it had.
        if (parameter->owner_id != owner) continue;
        // Cleared first, so a second call replaces the points instead of doubling them. A
        // parameter without stored points ends up empty.
        parameter->points.clear();
        // Of two objects with one id the later takes the place of the earlier and gets the points,
        // so a parameter should be passed once.
        by_id[parameter->id] = parameter;
    }
    std::vector<RecordId> ids;
    // The keys of the map are distinct, which records_in needs, and an empty map leads to no
    // query.
    for (const auto& [id, parameter] : by_id) ids.push_back(id);
    // The points arrive ordered by their own id, so a parameter gets its points in that order even
    // if several batches were read.
    for (auto& point : records_in<CurvePoint>(session, EVERY_ROW, {}, "parameter_id", ids))
        if (auto it = by_id.find(point.parameter_id); it != by_id.end())
            it->second->points.push_back(std::move(point));
}

// A parameter without points finds no partner in the join and has no entry, so a missing key is to
// be read as 0. The join also applies the owner, and deactivated parameters are counted like
// active ones.
std::map<RecordId, std::int64_t> curve_point_counts(DbSession& session, RecordId owner,
                                                    const std::vector<RecordId>& ids) {
    std::map<RecordId, std::int64_t> counts;
    for (std::size_t start = 0; start < ids.size(); start += BOUND_LIST_BATCH) {
        NamedValues params{{"owner_id", owner}};
        const std::string sql =
            "SELECT points.parameter_id, COUNT(*) FROM " + table_of<CurvePoint>(session) +
            " points JOIN " + table_of<CalculationParameter>(session) +
            " parameters ON parameters.id = points.parameter_id"
            " WHERE parameters.owner_id = :owner_id" +
            in_list("points.parameter_id", ids, start, params) + " GROUP BY points.parameter_id";
        // Assigns and does not add: an id that is repeated in a later batch comes with its full
        // count again, and a sum would double it.
        for (const auto& row : session.query(sql, params))
            counts[row.integer(0).value_or(0)] = row.integer(1).value_or(0);
    }
    return counts;
}

// Returns deactivated parameters too, unlike active_parameters_with_ids.
std::vector<CalculationParameter> parameters_with_ids(DbSession& session, RecordId owner,
                                                      const std::vector<RecordId>& ids) {
    return records_in<CalculationParameter>(session, OWNER, {{"owner_id", owner}}, "id", ids);
}

// Several parameters can share a category key, so the result can be longer than keys. The keys
// must have the form in which category_index is stored.
std::vector<CalculationParameter> active_parameters_with_category_keys(
    DbSession& session, RecordId owner, const std::vector<std::string>& keys) {
    return records_in<CalculationParameter>(
        session, OWNER_ACTIVE, {{"owner_id", owner}, {"active", true}}, "category_index", keys);
}

std::vector<CalculationParameter> parameters_with_outdated_search_columns(
    DbSession& session, std::optional<RecordId> owner, std::int64_t version) {
    NamedValues params;
    // The brackets hold the OR chain together; without them the owner condition would apply to its
    // first part alone. One missing text is enough, and so is a version that differs either way:
    // for version 3, rows with 2 and with 4 both come back.
    std::string where = owner_clause(owner, params);
    where +=
        " AND (name_index IS NULL OR name_index = '' OR category_index IS NULL OR "
        "category_index = '' OR type_index IS NULL OR type_index = '' OR search_index IS NULL OR "
        "search_index = '' OR category_label IS NULL OR category_label = '' OR type_label IS NULL "
        "OR type_label = '' OR search_index_version <> :version) ORDER BY id";
    params.add("version", version);
    return find_records<CalculationParameter>(session, where, params);
}

std::vector<CalculationCategory> active_categories_oldest_first(DbSession& session,
                                                                RecordId owner) {
    return find_records<CalculationCategory>(session, ACTIVE_OLDEST_FIRST,
                                             {{"owner_id", owner}, {"active", true}});
}

std::vector<CalculationSubcategory> active_subcategories_oldest_first(DbSession& session,
                                                                      RecordId owner) {
    return find_records<CalculationSubcategory>(session, ACTIVE_OLDEST_FIRST,
                                                {{"owner_id", owner}, {"active", true}});
}

std::optional<CalculationCategory> active_category_with_key(DbSession& session, RecordId owner,
                                                            const std::string& name_key) {
    auto found = find_records<CalculationCategory>(
        session, ACTIVE_CATEGORY_WITH_KEY,
        {{"owner_id", owner}, {"active", true}, {"key", name_key}});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// Both keys must match, because the name key alone would not tell apart two subcategories of the
// same name under different categories.
std::optional<CalculationSubcategory> active_subcategory_with_keys(DbSession& session,
                                                                   RecordId owner,
                                                                   const std::string& category_key,
                                                                   const std::string& name_key) {
    auto found = find_records<CalculationSubcategory>(session, ACTIVE_SUBCATEGORY_WITH_KEYS,
                                                      {{"owner_id", owner},
                                                       {"active", true},
                                                       {"category_key", category_key},
                                                       {"name_key", name_key}});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<CalculationCategory> categories_with_ids(DbSession& session, RecordId owner,
                                                     const std::vector<RecordId>& ids) {
    return records_in<CalculationCategory>(session, OWNER, {{"owner_id", owner}}, "id", ids);
}

// Returns deactivated categories too, so a caller that needs active ones has to look at the
// record.
std::vector<CalculationCategory> categories_with_keys(DbSession& session, RecordId owner,
                                                      const std::vector<std::string>& keys) {
    return records_in<CalculationCategory>(session, OWNER, {{"owner_id", owner}}, "name_index",
                                           keys);
}

std::vector<CalculationSubcategory> subcategories_with_ids(DbSession& session, RecordId owner,
                                                           const std::vector<RecordId>& ids,
                                                           bool active_only) {
    // The two calls differ in their head condition; without active_only, deactivated rows are
    // returned as well.
    if (active_only)
        return records_in<CalculationSubcategory>(
            session, OWNER_ACTIVE, {{"owner_id", owner}, {"active", true}}, "id", ids);
    return records_in<CalculationSubcategory>(session, OWNER, {{"owner_id", owner}}, "id", ids);
}

std::vector<CalculationSubcategory> subcategories_with_category_keys(
    DbSession& session, RecordId owner, const std::vector<std::string>& keys, bool active_only) {
    if (active_only)
        return records_in<CalculationSubcategory>(
            session, OWNER_ACTIVE, {{"owner_id", owner}, {"active", true}}, "category_index", keys);
    return records_in<CalculationSubcategory>(session, OWNER, {{"owner_id", owner}},
                                              "category_index", keys);
}

// NULL and an empty text both count as a missing key. Without an owner the rows of all owners are
// searched.
std::vector<CalculationCategory> categories_without_search_key(DbSession& session,
                                                               std::optional<RecordId> owner) {
    NamedValues params;
    const std::string where =
        owner_clause(owner, params) + " AND (name_index IS NULL OR name_index = '') ORDER BY id";
    return find_records<CalculationCategory>(session, where, params);
}

std::vector<CalculationSubcategory> subcategories_without_search_keys(
    DbSession& session, std::optional<RecordId> owner) {
    NamedValues params;
    const std::string where = owner_clause(owner, params) +
                              " AND (category_index IS NULL OR category_index = '' OR "
                              "name_index IS NULL OR name_index = '') ORDER BY id";
    return find_records<CalculationSubcategory>(session, where, params);
}

// One missing key of the three is enough to bring the article back, even if the other two are
// filled.
std::vector<CalculationProduct> products_without_search_keys(DbSession& session,
                                                             std::optional<RecordId> owner) {
    NamedValues params;
    const std::string where = owner_clause(owner, params) +
                              " AND (name_index IS NULL OR name_index = '' OR item_number_index "
                              "IS NULL OR item_number_index = '' OR search_index IS NULL OR "
                              "search_index = '') ORDER BY id";
    return find_records<CalculationProduct>(session, where, params);
}

namespace {
// An unset text is written as NULL and an empty one as an empty text. The finders for missing keys
// above match both.
SqlValue optional_value(const std::optional<std::string>& text) {
    return text ? SqlValue(*text) : SqlValue();
}
}  // namespace

// Writes the search columns alone, by id, so the row's other columns and its points stay as
// stored. The caller fills the record first, and the version must belong to the texts, because
// parameters_with_outdated_search_columns judges the row by it later.
void save_search_columns(DbSession& session, const CalculationParameter& r) {
    session.execute("UPDATE " + table_of<CalculationParameter>(session) +
                        " SET name_index = :name_index, category_index = :category_index, "
                        "type_index = :type_index, search_index = :search_index, "
                        "search_index_version = :version, category_label = :category_label, "
                        "type_label = :type_label WHERE id = :id",
                    {{"name_index", optional_value(r.name_index)},
                     {"category_index", optional_value(r.category_index)},
                     {"type_index", optional_value(r.type_index)},
                     {"search_index", optional_value(r.search_index)},
                     {"version", r.search_index_version},
                     {"category_label", optional_value(r.category_label)},
                     {"type_label", optional_value(r.type_label)},
                     {"id", r.id}});
}

// No version is stored with a category's key, so categories_without_search_key can find a row just
// by the key being missing, not by its age.
void save_search_columns(DbSession& session, const CalculationCategory& r) {
    session.execute("UPDATE " + table_of<CalculationCategory>(session) +
                        " SET name_index = :name_index WHERE id = :id",
                    {{"name_index", optional_value(r.name_index)}, {"id", r.id}});
}

void save_search_columns(DbSession& session, const DescriptionParameter& r) {
    session.execute("UPDATE " + table_of<DescriptionParameter>(session) +
                        " SET name_index = :name_index WHERE id = :id",
                    {{"name_index", optional_value(r.name_index)}, {"id", r.id}});
}

// The category's key is kept in the subcategory's own row, and the lookups by category compare
// this copy, so it has to be written again when the category's key changes.
void save_search_columns(DbSession& session, const CalculationSubcategory& r) {
    session.execute("UPDATE " + table_of<CalculationSubcategory>(session) +
                        " SET category_index = :category_index, name_index = :name_index "
                        "WHERE id = :id",
                    {{"category_index", optional_value(r.category_index)},
                     {"name_index", optional_value(r.name_index)},
                     {"id", r.id}});
}

// The keys are written together, so one that is unset in the record clears its column instead of
// leaving the stored value.
void save_search_columns(DbSession& session, const CalculationProduct& r) {
    session.execute("UPDATE " + table_of<CalculationProduct>(session) +
                        " SET name_index = :name_index, item_number_index = :item_number_index, "
                        "search_index = :search_index WHERE id = :id",
                    {{"name_index", optional_value(r.name_index)},
                     {"item_number_index", optional_value(r.item_number_index)},
                     {"search_index", optional_value(r.search_index)},
                     {"id", r.id}});
}

// Walks a table in batches: the caller passes the last id it got as the next after, and an empty
// batch marks the end. With rows 41, 44 and 50 and a limit of 2, after 40 gives 41 and 44, and
// after 44 gives 50. Going by id instead of an offset means that rows deleted in between shift
// nothing.
template <class R>
std::vector<R> records_after_id(DbSession& session, RecordId after, std::int64_t limit) {
    return find_records<R>(session, ID_BATCH_AFTER, {{"after", after}, {"limit", limit}});
}

// The template's body stands in this source file, so callers elsewhere link against these
// instantiations. Another record type needs a line of its own here.
template std::vector<CalculationCategory> records_after_id(DbSession&, RecordId, std::int64_t);
template std::vector<CalculationSubcategory> records_after_id(DbSession&, RecordId, std::int64_t);
template std::vector<DescriptionParameter> records_after_id(DbSession&, RecordId, std::int64_t);
template std::vector<CalculationProduct> records_after_id(DbSession&, RecordId, std::int64_t);

}  // namespace zelmo::core
