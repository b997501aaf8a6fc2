// Area restores of one business list from the records changed since the entry.
#include "app/calculation/history/restore_steps.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/restore_fields.h"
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

json link_value(const std::optional<RecordId>& id) { return id ? json(*id) : json(nullptr); }

json customer_reference(const Customer& c, bool identity) {
    json row = {{"id", c.id}};
    if (identity) {
        row["name"] = c.name;
        row["email"] = c.email;
    }
    return row;
}

json quote_reference(const Quote& q, bool identity) {
    json row = {{"id", q.id}, {"customer_id", link_value(q.customer_id)}};
    if (identity) {
        row["number"] = q.number;
        row["created_at"] = snapshot_record_time(q.created_at);
    }
    return row;
}

json delivery_note_reference(const DeliveryNote& d, bool identity) {
    json row = {{"id", d.id}, {"quote_id", link_value(d.quote_id)}};
    if (identity) {
        row["number"] = d.number;
        row["created_at"] = snapshot_record_time(d.created_at);
    }
    return row;
}

json work_order_reference(const WorkOrder& w, bool) {
    return {{"id", w.id},
            {"quote_id", link_value(w.quote_id)},
            {"customer_id", link_value(w.customer_id)}};
}

json invoice_reference(const Invoice& i, bool) {
    return {{"id", i.id},
            {"quote_id", link_value(i.quote_id)},
            {"delivery_note_id", link_value(i.delivery_note_id)},
            {"customer_id", link_value(i.customer_id)}};
}

json document_preset_reference(const DocumentPreset& d, bool) { return {{"id", d.id}}; }

json text_template_reference(const TextTemplate& t, bool identity) {
    json row = {{"id", t.id}};
    if (identity) row["name"] = t.name;
    return row;
}

json pdf_settings_reference(const PdfSettings& s, bool) {
    return {{"id", s.id}, {"quote_template_id", link_value(s.quote_template_id)}};
}

// One business list: its key, its places in the restore's lists, its plain link columns
// (named as in its rows) and the stored columns of the fields that links to it are
// re-pointed by (read only when it is the restored list), and its small row.
template <class R>
struct FlatList {
    std::string_view key;
    TargetList<R> TargetLists::*targets;
    std::vector<R> StoredLists::*records;
    std::vector<std::string_view> link_columns;
    std::vector<std::string_view> identity_columns;
    json (*reference_row)(const R&, bool identity);
};

const auto& flat_lists() {
    static const auto lists =
        std::make_tuple(FlatList<Customer>{"customers",
                                           &TargetLists::customers,
                                           &StoredLists::customers,
                                           {},
                                           {"name_encrypted", "email_encrypted"},
                                           customer_reference},
                        FlatList<TextTemplate>{"text_templates",
                                               &TargetLists::text_templates,
                                               &StoredLists::text_templates,
                                               {},
                                               {"name_encrypted"},
                                               text_template_reference},
                        FlatList<PdfSettings>{"pdf_settings",
                                              &TargetLists::pdf_settings,
                                              &StoredLists::pdf_settings,
                                              {"quote_template_id"},
                                              {},
                                              pdf_settings_reference},
                        FlatList<DocumentPreset>{"document_presets",
                                                 &TargetLists::document_presets,
                                                 &StoredLists::document_presets,
                                                 {},
                                                 {},
                                                 document_preset_reference},
                        FlatList<Quote>{"quotes",
                                        &TargetLists::quotes,
                                        &StoredLists::quotes,
                                        {"customer_id"},
                                        {"number"},
                                        quote_reference},
                        FlatList<DeliveryNote>{"delivery_notes",
                                               &TargetLists::delivery_notes,
                                               &StoredLists::delivery_notes,
                                               {"quote_id"},
                                               {"number"},
                                               delivery_note_reference},
                        FlatList<WorkOrder>{"work_orders",
                                            &TargetLists::work_orders,
                                            &StoredLists::work_orders,
                                            {"quote_id", "customer_id"},
                                            {},
                                            work_order_reference},
                        FlatList<Invoice>{"invoices",
                                          &TargetLists::invoices,
                                          &StoredLists::invoices,
                                          {"quote_id", "delivery_note_id", "customer_id"},
                                          {},
                                          invoice_reference});
    return lists;
}

template <class F>
void for_each_flat_list(F&& f) {
    std::apply([&](const auto&... list) { (f(list), ...); }, flat_lists());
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
    const bool is_restored = list.key == restored;
    std::vector<std::string_view> columns = list.link_columns;
    if (is_restored)
        columns.insert(columns.end(), list.identity_columns.begin(), list.identity_columns.end());
    json rows = json::array();
    for (const auto& record : owner_record_columns<R>(session, owner, columns))
        rows.push_back(list.reference_row(record, is_restored));
    const std::string key(list.key);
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
    for (const auto& record : changes.at) then.emplace(record.id, list.reference_row(record, true));
    json then_rows = json::array();
    for (auto& entry : then) then_rows.push_back(std::move(entry.second));
    state.merged[key] = std::move(then_rows);
    state.current[key] = std::move(rows);
    state.then.*list.records = std::move(changes.at);
}

// The rows of the records as the merged lists hold them (links re-pointed), read into
// the restore's targets of their list.
template <class R>
void add_targets(TargetLists& lists, const User& user, const FlatList<R>& list,
                 std::vector<R> records, const json& normalized) {
    StoredLists holder;
    holder.*list.records = std::move(records);
    json rows = snapshot_list(holder, list.key);
    const auto linked = snapshot_rows_by_id({&normalized}, list.key);
    for (auto& row : rows) {
        const auto it = linked.find(id_of(row).value_or(0));
        if (it == linked.end()) continue;
        for (const auto column : list.link_columns)
            row[std::string(column)] = field(*it->second, column);
    }
    json snapshot = json::object();
    snapshot[std::string(list.key)] = std::move(rows);
    TargetLists read;
    read_business_lists(read, user, snapshot);
    auto& into = lists.*list.targets;
    for (auto& target : (read.*list.targets).targets) into.targets.push_back(std::move(target));
}

template <class R>
void compare_involved(DbSession& session, const User& user, const FlatList<R>& list,
                      std::string_view restored, FlatState& state, TargetLists& lists) {
    const auto found = state.involved.find(list.key);
    if (found == state.involved.end() || found->second.empty()) return;
    const std::set<RecordId>& ids = found->second;
    std::vector<R> stored = owner_records_with_ids<R>(session, user.id, ids);
    std::vector<R> sources;
    if (list.key == restored) {
        for (const auto& record : state.then.*list.records)
            if (ids.contains(record.id)) sources.push_back(record);
        for (const auto& record : stored)
            if (!state.changed.contains(record.id)) sources.push_back(record);
        std::sort(sources.begin(), sources.end(),
                  [](const R& a, const R& b) { return a.id < b.id; });
    } else {
        sources = stored;
    }
    add_targets(lists, user, list, std::move(sources), state.normalized);
    compare_with_stored(lists.*list.targets, std::move(stored));
}

// replace_dependants over every stored record: the ones of `list` whose stored link in
// one of the columns names a replaced record of that column's list are replaced too.
template <class R>
void replace_stored_dependants(
    DbSession& session, const User& user, const FlatList<R>& list, FlatState& state,
    TargetLists& lists,
    const std::vector<std::pair<std::string_view, const std::set<RecordId>*>>& parents) {
    auto& own = lists.*list.targets;
    std::set<RecordId> added;
    for (const auto& row : restore_fields::list(state.current, list.key)) {
        bool depends = false;
        for (const auto& [column, replaced] : parents)
            depends = depends || in(*replaced, id_of(row, column));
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

}  // namespace

// The one business list an area restores; empty for the catalogue areas.
std::string_view flat_list_of(const HistoryArea& area) {
    const std::string_view key = area.snapshot_keys[0];
    for (std::size_t i = 1; i < area.snapshot_keys.size(); ++i)
        if (!area.snapshot_keys[i].empty()) return {};
    bool flat = false;
    for_each_flat_list([&](const auto& list) { flat = flat || list.key == key; });
    return flat ? key : std::string_view();
}

// Returns false, having written nothing, where the restore must take the whole lists.
bool restore_flat_area(DbSession& session, const User& user, std::string_view restored,
                       std::int64_t at, RestoreNotes* notes) {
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

    state.involved[std::string(restored)] = state.changed;
    for (const auto& [key, rows] : state.merged.items()) {
        const json& normalized = state.normalized[key];
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i] != normalized[i]) state.involved[key].insert(id_of(rows[i]).value_or(0));
    }

    TargetLists lists;
    for_each_flat_list(
        [&](const auto& list) { compare_involved(session, user, list, restored, state, lists); });
    // In the order of replace_dependants.
    const auto& all = flat_lists();
    replace_stored_dependants(session, user, std::get<FlatList<Quote>>(all), state, lists,
                              {{"customer_id", &lists.customers.replaced}});
    replace_stored_dependants(session, user, std::get<FlatList<PdfSettings>>(all), state, lists,
                              {{"quote_template_id", &lists.text_templates.replaced}});
    replace_stored_dependants(session, user, std::get<FlatList<DeliveryNote>>(all), state, lists,
                              {{"quote_id", &lists.quotes.replaced}});
    replace_stored_dependants(
        session, user, std::get<FlatList<WorkOrder>>(all), state, lists,
        {{"quote_id", &lists.quotes.replaced}, {"customer_id", &lists.customers.replaced}});
    replace_stored_dependants(session, user, std::get<FlatList<Invoice>>(all), state, lists,
                              {{"quote_id", &lists.quotes.replaced},
                               {"delivery_note_id", &lists.delivery_notes.replaced},
                               {"customer_id", &lists.customers.replaced}});

    // Written in the order of the merged lists.
    for_each_flat_list([&](const auto& list) {
        auto& targets = (lists.*list.targets).targets;
        std::stable_sort(targets.begin(), targets.end(),
                         [](const auto& a, const auto& b) { return a.id < b.id; });
    });
    write_restored_lists(session, owner, lists, true, notes);
    advance_restored_sequences(session);
    return true;
}

}  // namespace zelmo::calculation::restore_steps
