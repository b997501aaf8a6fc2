/*
 * Takes the records one change is about to touch, turns them into JSON rows under a scoped
 * snapshot head and returns the saved history entry. For category assignments the records are
 * selected first: id lists or names are cleaned of duplicates, then looked up among the user's
 * records by the three row functions. The rows show the records as they are at the time of the
 * call, so an entry meant to undo a change has to be created before that change is made.
 */
#include "app/calculation/history/scoped_snapshots.h"

#include <set>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// The ids as whole numbers, unreadable ones dropped, repeats dropped keeping the first.
std::vector<RecordId> read_ids(const json& ids) {
    std::vector<RecordId> out;
    std::set<RecordId> seen;
    // A value that is not a list counts as an empty one, so it selects nothing rather than
    // failing.
    if (!ids.is_array()) return out;
    for (const auto& value : ids) {
        // A boolean is never taken as an id, whatever safe_int would make of it. With this, [7,
        // true, 3, 7] gives 7, 3.
        if (value.is_boolean()) continue;
        auto id = safe_int(value);
        if (id && seen.insert(*id).second) out.push_back(*id);
    }
    return out;
}

// The search keys of the names, empty and repeated ones dropped.
std::vector<std::string> read_keys(const NameList& names) {
    std::vector<std::string> out;
    // Absent names and an empty list of names come to the same: no keys, and so no rows.
    if (!names) return out;
    std::set<std::string> seen;
    for (const auto& name : *names) {
        std::string key = normalize_search_key(name);
        // Repeats are judged on the normalized key, so two spellings that share a key are looked
        // up once.
        if (!key.empty() && seen.insert(key).second) out.push_back(std::move(key));
    }
    return out;
}

// Takes the entry by value so callers can move it in and get back the same object that was saved,
// ready for additions such as those of note_restored_categories.
PricingHistory saved(DbSession& session, PricingHistory entry) {
    save_record(session, entry);
    return entry;
}

// Works for any record type with an id and keeps the order of the records.
json ids_of(const auto& records) {
    json ids = json::array();
    for (const auto& record : records) ids.push_back(record.id);
    return ids;
}

}  // namespace

std::vector<CalculationCategory> category_assignment_category_rows(DbSession& session,
                                                                   const User& user,
                                                                   const NameList& names,
                                                                   const IdList& ids) {
    // Ids that are given decide alone, even when none is usable: an empty list returns no rows and
    // does not fall back to the names. The empty case is answered here without a query.
    if (ids) {
        const auto wanted = read_ids(*ids);
        return wanted.empty() ? std::vector<CalculationCategory>{}
                              : categories_with_ids(session, user.id, wanted);
    }
    const auto keys = read_keys(names);
    return keys.empty() ? std::vector<CalculationCategory>{}
                        : categories_with_keys(session, user.id, keys);
}

std::vector<CalculationSubcategory> category_assignment_subcategory_rows(DbSession& session,
                                                                         const User& user,
                                                                         const NameList& names,
                                                                         const IdList& ids,
                                                                         bool active_only) {
    // Same precedence as for categories; active_only is passed on whichever way the rows are
    // selected.
    if (ids) {
        const auto wanted = read_ids(*ids);
        return wanted.empty() ? std::vector<CalculationSubcategory>{}
                              : subcategories_with_ids(session, user.id, wanted, active_only);
    }
    const auto keys = read_keys(names);
    // The names are those of categories, so the keys pick subcategories through the category they
    // belong to, not through their own name.
    return keys.empty() ? std::vector<CalculationSubcategory>{}
                        : subcategories_with_category_keys(session, user.id, keys, active_only);
}

std::vector<CalculationParameter> category_assignment_parameter_rows(DbSession& session,
                                                                     const User& user,
                                                                     const NameList& names,
                                                                     const IdList& ids) {
    // Both queries leave out inactive parameters, so an inactive one is missing from the result
    // even when its id is asked for.
    if (ids) {
        const auto wanted = read_ids(*ids);
        return wanted.empty() ? std::vector<CalculationParameter>{}
                              : active_parameters_with_ids(session, user.id, wanted);
    }
    const auto keys = read_keys(names);
    return keys.empty() ? std::vector<CalculationParameter>{}
                        : active_parameters_with_category_keys(session, user.id, keys);
}

PricingHistory create_parameter_history_snapshot(DbSession& session, const User& user,
                                                 std::string_view label,
                                                 const CalculationParameter& parameter,
                                                 std::string_view source) {
    clear_parameter_index_cache(user.id);
    PricingHistory entry = new_history_entry(user, label, source);
    json snapshot = snapshot_head(4);
    snapshot["history_area"] = "parameters";
    snapshot["history_scope"] = "parameter";
    snapshot["target_parameter_id"] = parameter.id;
    // The row is taken without a field list, unlike the rows of a category assignment, which name
    // the few fields they keep.
    snapshot["parameters"] = json::array({snapshot_row(parameter)});
    entry.snapshot = std::move(snapshot);
    return saved(session, std::move(entry));
}

PricingHistory create_parameter_creation_history_snapshot(DbSession& session, const User& user,
                                                          std::string_view label,
                                                          RecordId parameter_id,
                                                          std::string_view source) {
    clear_parameter_index_cache(user.id);
    PricingHistory entry = new_history_entry(user, label, source);
    json snapshot = snapshot_head(4);
    snapshot["history_area"] = "parameters";
    snapshot["history_scope"] = "parameter_create";
    snapshot["target_parameter_id"] = parameter_id;
    // Before its creation the parameter had no row, so the list stays empty and
    // target_parameter_id alone tells which parameter the entry is about.
    snapshot["parameters"] = json::array();
    entry.snapshot = std::move(snapshot);
    return saved(session, std::move(entry));
}

PricingHistory create_category_assignment_history_snapshot(
    DbSession& session, const User& user, std::string_view label, const NameList& category_names,
    const IdList& parameter_ids, const IdList& category_ids, const IdList& subcategory_ids,
    std::string_view source) {
    // Each id list replaces the names for its own kind of record only. With names and parameter
    // ids given but no category ids, the categories still come from the names while the parameters
    // come from the ids.
    const auto categories =
        category_assignment_category_rows(session, user, category_names, category_ids);
    // active_only keeps its default of false, so inactive subcategories are recorded too and their
    // is_active value is part of the row.
    const auto subcategories =
        category_assignment_subcategory_rows(session, user, category_names, subcategory_ids);
    // Without names an empty list is passed, which yields no keys, so parameters are then selected
    // by parameter_ids or not at all.
    const auto parameters = category_assignment_parameter_rows(
        session, user, category_names ? category_names : NameList(std::vector<std::string>{}),
        parameter_ids);

    PricingHistory entry = new_history_entry(user, label, source);
    json snapshot = snapshot_head(4);
    snapshot["history_area"] = "parameters";
    snapshot["history_scope"] = "category_assignment";
    // These are the ids of the rows found, not the ones asked for. The reverse entry of a restore
    // reads the three lists back and passes them in as ids, so it covers the same records without
    // needing names.
    snapshot["target_parameter_ids"] = ids_of(parameters);
    snapshot["target_category_ids"] = ids_of(categories);
    snapshot["target_subcategory_ids"] = ids_of(subcategories);
    // Only what an assignment changes, beside the id.
    json category_rows = json::array();
    for (const auto& c : categories)
        category_rows.push_back(snapshot_row(c, {"id", "name", "is_active"}));
    json subcategory_rows = json::array();
    for (const auto& s : subcategories)
        subcategory_rows.push_back(snapshot_row(s, {"id", "category", "name", "is_active"}));
    json parameter_rows = json::array();
    for (const auto& p : parameters)
        parameter_rows.push_back(snapshot_row(p, {"id", "category", "type", "is_active"}));
    snapshot["categories"] = std::move(category_rows);
    snapshot["subcategories"] = std::move(subcategory_rows);
    snapshot["parameters"] = std::move(parameter_rows);
    entry.snapshot = std::move(snapshot);

    clear_parameter_index_cache(user.id);
    return saved(session, std::move(entry));
}

}  // namespace zelmo::calculation
