// Area restores of one business list from the records changed since the entry.
#include "app/calculation/history/restore_steps.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <type_traits>
#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/restore_links.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"

namespace zelmo::calculation::restore_steps {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;

namespace {

// A record with no version kept since the entry is stored as it stood then: the entry's
// row of it is the current state's, and a row read back gives the record again, so it
// stays as it is unless a link of it is re-pointed or a record it links to is replaced.
// Only the records changed since the entry, the ones whose links the merged lists
// re-point, and their dependants are deciphered, compared and written; the others are
// read by their plain link columns only (and by the fields links to the restored list
// are re-pointed by).

// One business list (the lists of SnapshotLists, in their order): the keys of the fields
// that links to it are re-pointed by, in its small rows when it is the restored list.
template <class R>
struct FlatList {
    using Record = R;
    std::vector<std::string_view> identity_keys{};
};

const auto& flat_lists() {
    static const auto lists = std::make_tuple(
        FlatList<Customer>{{"name", "email"}}, FlatList<TextTemplate>{{"name"}},
        FlatList<PdfSettings>{}, FlatList<DocumentPreset>{},
        FlatList<Quote>{{"number", "created_at"}}, FlatList<DeliveryNote>{{"number", "created_at"}},
        FlatList<WorkOrder>{}, FlatList<Invoice>{});
    return lists;
}

template <class F>
void for_each_flat_list(F&& f) {
    std::apply([&](const auto&... list) { (f(list), ...); }, flat_lists());
}

// The plain link columns of a list's records (named as in its rows).
template <class R>
std::vector<std::string_view> link_columns(const FlatList<R>&) {
    std::vector<std::string_view> columns;
    for (const auto& link : restored_links<R>()) columns.push_back(link.column);
    return columns;
}

// The keys of a list's small rows: the id, the link columns and, for the restored list,
// the identity; and the stored columns they are read from (created_at always is).
template <class R>
std::vector<std::string_view> reference_keys(const FlatList<R>& list, bool identity) {
    std::vector<std::string_view> keys{"id"};
    for (const auto column : link_columns(list)) keys.push_back(column);
    if (identity) keys.insert(keys.end(), list.identity_keys.begin(), list.identity_keys.end());
    return keys;
}

template <class R>
std::vector<std::string_view> stored_columns(std::span<const std::string_view> keys) {
    std::vector<std::string_view> columns;
    for (const auto& field : plain_fields<R>())
        for (const auto key : keys)
            if (field.column == key || field.column == std::string(key) + "_encrypted")
                columns.push_back(field.column);
    return columns;
}

template <class R>
json reference_rows(const std::vector<R>& records, std::span<const std::string_view> keys) {
    json rows = json::array();
    for (const auto& record : records) rows.push_back(snapshot_row(record, keys));
    return rows;
}

// The restore's view of the lists: the current rows, the merged rows (the restored
// list as it stood at the entry) and the links re-pointed in them.
struct FlatState {
    json current = json::object();
    json merged = json::object();
    json normalized;
    StoredLists then;  // the restored list's changed records as they stood at the entry
    std::set<RecordId> changed;
    std::map<std::string, std::set<RecordId>, std::less<>> involved;
};

template <class R>
void read_reference_rows(DbSession& session, RecordId owner, const FlatList<R>& list,
                         std::string_view restored, std::int64_t at, FlatState& state) {
    const std::string key(list_key<R>());
    const bool is_restored = key == restored;
    const std::vector<std::string_view> keys = reference_keys(list, is_restored);
    json rows =
        reference_rows(owner_record_columns<R>(session, owner, stored_columns<R>(keys)), keys);
    if (!is_restored) {
        state.merged[key] = rows;
        state.current[key] = std::move(rows);
        return;
    }
    auto changes = owner_changes_since<R>(session, owner, at);
    state.changed.insert(changes.ids.begin(), changes.ids.end());
    std::map<RecordId, json> then;
    for (const auto& row : rows) {
        const RecordId id = row["id"].get<RecordId>();
        if (!state.changed.contains(id)) then.emplace(id, row);
    }
    for (const json& row : reference_rows(changes.at, keys))
        then.emplace(row["id"].get<RecordId>(), row);
    json then_rows = json::array();
    for (auto& entry : then) then_rows.push_back(std::move(entry.second));
    state.merged[key] = std::move(then_rows);
    state.current[key] = std::move(rows);
    list_of<R>(state.then) = std::move(changes.at);
}

// The rows of the records as the merged lists hold them (links re-pointed), read into
// the restore's targets of their list.
template <class R>
void add_targets(TargetLists& lists, const User& user, const FlatList<R>& list,
                 std::vector<R> records, const json& normalized) {
    const std::string_view key = list_key<R>();
    StoredLists holder;
    list_of<R>(holder) = std::move(records);
    json rows = snapshot_list(holder, key);
    const auto linked = snapshot_rows_by_id({&normalized}, key);
    for (auto& row : rows) {
        const auto it = linked.find(id_of(row).value_or(0));
        if (it == linked.end()) continue;
        for (const auto column : link_columns(list))
            row[std::string(column)] = field(*it->second, column);
    }
    json snapshot = json::object();
    snapshot[std::string(key)] = std::move(rows);
    TargetLists read;
    read_snapshot_lists(read, user, snapshot, true);
    auto& into = list_of<R>(lists).targets;
    for (auto& target : list_of<R>(read).targets) into.push_back(std::move(target));
}

template <class R>
void compare_involved(DbSession& session, const User& user, const FlatList<R>& list,
                      std::string_view restored, FlatState& state, TargetLists& lists) {
    const auto found = state.involved.find(list_key<R>());
    if (found == state.involved.end() || found->second.empty()) return;
    const std::set<RecordId>& ids = found->second;
    std::vector<R> stored = owner_records_with_ids<R>(session, user.id, ids);
    std::vector<R> sources;
    if (list_key<R>() == restored) {
        for (const auto& record : list_of<R>(state.then))
            if (ids.contains(record.id)) sources.push_back(record);
        for (const auto& record : stored)
            if (!state.changed.contains(record.id)) sources.push_back(record);
        std::sort(sources.begin(), sources.end(),
                  [](const R& a, const R& b) { return a.id < b.id; });
    } else {
        sources = stored;
    }
    add_targets(lists, user, list, std::move(sources), state.normalized);
    compare_with_stored(list_of<R>(lists), std::move(stored));
}

// The replaced records of the list of a table.
const std::set<RecordId>& replaced_in(const TargetLists& lists, std::string_view table) {
    const std::set<RecordId>* found = nullptr;
    for_each_list(
        [&](std::string_view, const auto& list) {
            using R = typename std::remove_cvref_t<decltype(list.stored)>::value_type;
            if (record_table<R>().name == table) found = &list.replaced;
        },
        lists);
    return *found;
}

// replace_dependants over every stored record: the ones of `list` whose stored link names a
// replaced record of the linked list are replaced too.
template <class R>
void replace_stored_dependants(DbSession& session, const User& user, const FlatList<R>& list,
                               FlatState& state, TargetLists& lists) {
    auto& own = list_of<R>(lists);
    std::set<RecordId> added;
    for (const auto& row : restore_fields::list(state.current, list_key<R>())) {
        bool depends = false;
        for (const auto& link : restored_links<R>())
            depends = depends || in(replaced_in(lists, link.table), id_of(row, link.column));
        if (!depends) continue;
        const RecordId id = id_of(row).value_or(0);
        const bool known = std::any_of(own.stored.begin(), own.stored.end(),
                                       [&](const R& r) { return r.id == id; });
        if (known)
            own.replace(id);
        else
            added.insert(id);
    }
    if (added.empty()) return;
    std::vector<R> stored = owner_records_with_ids<R>(session, user.id, added);
    add_targets(lists, user, list, stored, state.normalized);
    for (auto& record : stored) {
        own.replaced.insert(record.id);
        own.stored.push_back(std::move(record));
    }
}

// The records whose rows the re-pointing changed, beside the restored list's changed ones.
void note_involved(FlatState& state, std::string_view restored) {
    state.involved[std::string(restored)] = state.changed;
    for (const auto& [key, rows] : state.merged.items()) {
        const json& normalized = state.normalized[key];
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i] != normalized[i]) state.involved[key].insert(id_of(rows[i]).value_or(0));
    }
}

}  // namespace

// The one business list an area restores; empty for the catalogue areas.
std::string_view flat_list_of(const HistoryArea& area) {
    const std::string_view key = area.snapshot_keys[0];
    for (std::size_t i = 1; i < area.snapshot_keys.size(); ++i)
        if (!area.snapshot_keys[i].empty()) return {};
    bool flat = false;
    for_each_flat_list([&](const auto& list) {
        flat = flat || list_key<typename std::remove_cvref_t<decltype(list)>::Record>() == key;
    });
    return flat ? key : std::string_view();
}

// Returns false, having planned nothing, where the restore must take the whole lists.
bool plan_flat_area(DbSession& session, const User& user, std::string_view restored,
                    std::int64_t at, TargetLists& lists, RestoreNotes* notes) {
    const RecordId owner = user.id;
    // An article link to a parameter that is not the owner's: the merged lists would drop
    // it, which the record-by-record restore leaves to the whole one.
    if (owner_has_dangling_catalogue_links(session, owner)) return false;
    FlatState state;
    for_each_flat_list(
        [&](const auto& list) { read_reference_rows(session, owner, list, restored, at, state); });
    json entry = json::object();
    entry[std::string(restored)] = state.merged[std::string(restored)];
    state.normalized = state.merged;
    const std::int64_t cleared =
        normalize_snapshot_relations(state.normalized, {&state.current, &entry});
    if (notes) notes->cleared_links += cleared;
    note_involved(state, restored);

    for_each_flat_list(
        [&](const auto& list) { compare_involved(session, user, list, restored, state, lists); });
    // Parents first, as replace_dependants.
    for_each_flat_list(
        [&](const auto& list) { replace_stored_dependants(session, user, list, state, lists); });
    // Written in the order of the merged lists.
    for_each_flat_list([&](const auto& list) {
        auto& targets =
            list_of<typename std::remove_cvref_t<decltype(list)>::Record>(lists).targets;
        std::stable_sort(targets.begin(), targets.end(),
                         [](const auto& a, const auto& b) { return a.id < b.id; });
    });
    return true;
}

}  // namespace zelmo::calculation::restore_steps
