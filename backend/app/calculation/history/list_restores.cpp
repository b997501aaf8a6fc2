// Whole and area restores: the lists of a snapshot replace the current state, in steps
// (restore_steps.h): read, check, match, write.
#include "app/calculation/history/restores.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/restore_steps.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;
using namespace zelmo::calculation::restore_steps;
using json = nlohmann::ordered_json;

namespace {

// A lists restore as planned, before it writes: the rows against the stored records (with
// the business lists, as the one-list restore always has them), the entry's lists it
// restores, and the links its reading cleared.
struct ListsPlan {
    TargetLists lists;
    bool business = true;
    json snapshot;
    RestoreNotes notes;
    // The one-list restore, which reads no catalogue list but the article links; and whether
    // the plan took the parameters from the current state (not from the entry).
    bool flat = false;
    bool current_parameters = false;
};

// Reads and compares only; every check of the snapshot itself runs here.
void plan_with_stored(DbSession& session, const User& user, const json& snapshot,
                      std::optional<StoredLists> stored, ListsPlan& plan) {
    const json& format = field(snapshot, "format");
    if (!format.is_string() || format.get<std::string>() != SNAPSHOT_FORMAT)
        throw RestoreError("History-Snapshot passt nicht zu Zelmo Zavovez.");
    plan.business = snapshot.contains("customers");
    read_snapshot_lists(plan.lists, user, snapshot, plan.business);
    // The owner's stored records, read once: the business lists only when the snapshot
    // restores them.
    if (!stored) stored = read_stored_lists(session, user.id, plan.business);
    compare_with_stored_lists(plan.lists, std::move(*stored), plan.business);
}

void write_plan(DbSession& session, const User& user, ListsPlan& plan, RestoreNotes* notes) {
    if (notes) notes->cleared_links += plan.notes.cleared_links;
    write_restored_lists(session, user.id, plan.lists, plan.business, notes);
    advance_restored_sequences(session);
}

// The area's lists merged into the current state (the merged lists always hold the business
// lists, so all twelve stored lists serve both the merging and the comparison).
void plan_area_lists(DbSession& session, const User& user, const json& snapshot,
                     std::string_view area, ListsPlan& plan) {
    StoredLists stored = read_stored_lists(session, user.id);
    const json merged = merged_area_lists(stored, snapshot, area, &plan.notes);
    plan.current_parameters =
        !area_restore_takes_from_entry(snapshot, *find_history_area(area), "parameters");
    plan_with_stored(session, user, merged, std::move(stored), plan);
}

std::mutex& lock_pause_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(RecordId)>& lock_pause() {
    static std::function<void(RecordId)> pause;
    return pause;
}

// Whether the rows changed between the stamps leave the plan as it stands. The one-list
// restore reads the catalogue only for its check of article and parameter links to other
// owners' parameters: any catalogue change leaves it where that check still finds none.
// Otherwise only curve points and parameter rows changed in place may have changed, of
// parameters the plan took from the current state and leaves untouched (kept, not written,
// their link to another parameter one it keeps), each stored as the plan read it but for its
// points: a parameter's points change nothing else a restore reads, so a new plan would find
// each such parameter equal to its row again and leave it as it is now. Every other change,
// and any of the business lists, plans anew.
bool plan_still_holds(DbSession& session, const User& user, const ListsPlan& plan,
                      const RowStamps& read, const RowStamps& locked) {
    using Table = RowStamps::Table;
    std::map<std::pair<Table, RecordId>, const RowStamps::Stamp*> before;
    for (const auto& stamp : read.rows) before.emplace(std::pair{stamp.table, stamp.id}, &stamp);
    std::set<RecordId> parameters;
    bool business = false, catalogue = false;
    // A changed (in place), added or removed row.
    auto note = [&](const RowStamps::Stamp& stamp, bool in_place) {
        if (stamp.table >= Table::customers)
            business = true;
        else if (stamp.table == Table::curve_points)
            parameters.insert(stamp.parent);
        else if (stamp.table == Table::parameters && in_place)
            parameters.insert(stamp.id);
        else
            catalogue = true;
    };
    for (const auto& stamp : locked.rows) {
        const auto it = before.find({stamp.table, stamp.id});
        if (it == before.end()) {
            note(stamp, false);
            continue;
        }
        const RowStamps::Stamp was = *it->second;
        before.erase(it);
        if (was == stamp) continue;
        note(stamp, true);
        note(was, true);
    }
    for (const auto& [key, stamp] : before) note(*stamp, false);
    if (business) return false;
    if (plan.flat) return !owner_has_dangling_catalogue_links(session, user.id);
    if (catalogue || !plan.current_parameters) return false;
    const auto& list = plan.lists.parameters;
    auto planned = [&](RecordId id) -> const CalculationParameter* {
        for (const auto& record : list.stored)
            if (record.id == id) return &record;
        return nullptr;
    };
    auto untouched = [&](RecordId id) {
        if (!planned(id) || !list.kept(id)) return false;
        for (const auto& target : list.targets)
            if (target.id == id) return !target.write;
        return false;
    };
    auto now = owner_records_with_ids<CalculationParameter>(session, user.id, parameters);
    if (now.size() != parameters.size()) return false;
    for (auto& current : now) {
        if (!untouched(current.id)) return false;
        if (current.linked_parameter_id && !untouched(*current.linked_parameter_id)) return false;
        CalculationParameter was = *planned(current.id);
        was.points.clear();
        current.points.clear();
        if (!(was == current)) return false;
    }
    return true;
}

// A lists restore on PostgreSQL reads, deciphers and compares before it locks a row, so the
// edits of the owner's catalogue go on meanwhile: the stamps of the rows it reads are read
// first, the plan made, the catalogue locked in the edits' order with the stamps read again,
// and, where a row was changed, added or removed since, planned once more under the locks
// (where no edit changes the catalogue any more; the business lists stay as unlocked as they
// always were), unless the changes leave the plan as it stands (plan_still_holds: points
// added beside a restore that leaves their parameter alone, catalogue edits beside the
// restore of one business list). A row made and removed again
// between the stamps can only be one the plan replaces (a new row's id lies past the entry's
// ids, and the owner's other restores wait for the advisory lock), and deleting it deletes
// nothing. So the outcome is the one of a restore that read everything under the locks.
// Then the reverse entry, which holds the state as the locks found it, and the writes.
// SQLite has no stamps (its writing transaction holds the database): one plan.
template <class Plan, class Reverse>
void planned_lists_restore(DbSession& session, const User& user, Plan plan_restore,
                           Reverse write_reverse, RestoreNotes* notes) {
    const RowStamps read = lists_restore_stamps(session, user.id, false);
    ListsPlan plan = plan_restore();
    std::function<void(RecordId)> pause;
    {
        std::lock_guard lock(lock_pause_mutex());
        pause = lock_pause();
    }
    if (pause) pause(user.id);
    const RowStamps locked = lists_restore_stamps(session, user.id, true);
    if (locked != read && !plan_still_holds(session, user, plan, read, locked))
        plan = plan_restore();
    write_reverse(plan);
    write_plan(session, user, plan, notes);
}

// The scopes restore_pricing_snapshot_area restores on their own; every other entry
// restores lists.
bool is_scoped_snapshot(const json& snapshot) {
    const std::string scope = scope_of(snapshot);
    return scope == "document" || scope == "pdf_settings" || scope == "parameter_create" ||
           scope == "parameter" || scope == "category_assignment";
}

const json& history_area_field(const json& snapshot) { return field(snapshot, "history_area"); }

// The lists an entry kept as row versions stands for (as history_entry_snapshot reads
// them): its area's, or every list.
bool versioned_entry_holds(const json& head, std::string_view key) {
    const json& stored = history_area_field(head);
    const HistoryArea* found =
        find_history_area(stored.is_string() ? stored.get<std::string>() : std::string());
    if (!found) return true;
    const std::vector<std::string> dependent = entry_dependent_lists(head);
    return std::find(found->snapshot_keys.begin(), found->snapshot_keys.end(), key) !=
               found->snapshot_keys.end() ||
           std::find(dependent.begin(), dependent.end(), std::string(key)) != dependent.end();
}

std::optional<std::int64_t> versioned_number(DbSession& session, const User& user,
                                             const PricingHistory& entry) {
    if (!entry.snapshot.is_object()) return std::nullopt;
    return history_change_number(session, user.id, entry.id);
}

std::string_view document_table(std::string_view type) {
    std::string_view table;
    visit_document_type(
        type, [&](auto kind) { table = record_table<typename decltype(kind)::type>().name; });
    return table;
}

// The document of a document entry, and the documents its restore re-points or clears.
void lock_document_of_entry(DbSession& session, const User& user, const json& snapshot) {
    const DocumentHistorySpec* spec = document_spec_of(snapshot);
    const auto target = id_of(snapshot, "target_document_id");
    if (!spec || !target) return;
    std::vector<LinkingDocuments> linking;
    for (const auto& relation : document_relations_of(spec->type)) {
        LinkingDocuments documents{
            relation.table_key, relation.column,
            relation_ids(field(snapshot, "document_relations"), relation.relation_key)};
        for (const auto& row :
             list(field(snapshot, "former_document_links"), relation.relation_key))
            if (const auto id = id_of(row)) documents.ids.push_back(*id);
        linking.push_back(std::move(documents));
    }
    lock_document_for_restore(session, user.id, document_table(spec->type), *target, linking);
}

}  // namespace

void restore_pricing_snapshot(DbSession& session, const User& user, const json& snapshot,
                              RestoreNotes* notes) {
    ListsPlan plan;
    plan_with_stored(session, user, snapshot, std::nullopt, plan);
    write_plan(session, user, plan, notes);
}

void restore_pricing_snapshot_area(DbSession& session, const User& user, const json& snapshot,
                                   std::string_view area, RestoreNotes* notes) {
    const std::string scope = scope_of(snapshot);
    if (scope == "document")
        return restore_document_history_snapshot(session, user, snapshot, notes);
    if (scope == "pdf_settings")
        return restore_pdf_settings_history_snapshot(session, user, snapshot, notes);
    if (scope == "parameter_create")
        return restore_parameter_creation_snapshot(session, user, snapshot);
    if (scope == "parameter") return restore_parameter_snapshot(session, user, snapshot, notes);
    if (scope == "category_assignment")
        return restore_category_assignment_snapshot(session, user, snapshot, notes);

    ListsPlan plan;
    plan_area_lists(session, user, snapshot, area, plan);
    write_plan(session, user, plan, notes);
}

bool history_entry_holds_area(DbSession& session, const User& user, const PricingHistory& entry,
                              const HistoryArea& area) {
    const bool versioned = versioned_number(session, user, entry).has_value();
    for (const auto key : area.snapshot_keys) {
        if (key.empty()) continue;
        if (versioned ? versioned_entry_holds(entry.snapshot, key)
                      : entry.snapshot.is_object() && entry.snapshot.contains(key))
            return true;
    }
    return false;
}

void lock_for_restore(DbSession& session, const User& user, const json& snapshot) {
    const std::string scope = scope_of(snapshot);
    if (scope == "document") return lock_document_of_entry(session, user, snapshot);
    if (scope == "pdf_settings") return lock_pdf_settings_for_restore(session, user.id);
    if (scope == "parameter" || scope == "parameter_create") {
        if (const auto id = id_of(snapshot, "target_parameter_id"))
            lock_parameter_for_restore(session, user.id, *id);
        return;
    }
    lock_catalogue_for_restore(session, user.id);
}

void restore_history_entry_area(DbSession& session, const User& user, PricingHistory entry,
                                const HistoryArea& area, std::string_view target_label,
                                RestoreNotes* notes) {
    const bool lists = !is_scoped_snapshot(entry.snapshot);
    // A scoped restore reads only the rows it writes (the reverse entry and the restore must
    // see them as they replace them), so it locks them first.
    if (!lists) lock_for_restore(session, user, entry.snapshot);
    const auto at = versioned_number(session, user, entry);
    const std::string_view list = flat_list_of(area);
    const json& stored_area = history_area_field(entry.snapshot);
    // A reverse entry that holds dependent lists restores them all, which the one-list
    // path does not.
    const bool own_area = at && !list.empty() && stored_area.is_string() &&
                          stored_area.get<std::string>() == area.key &&
                          entry_dependent_lists(entry.snapshot).empty();
    RestoreNotes own;
    RestoreNotes& noted = notes ? *notes : own;
    if (lists) {
        std::optional<PricingHistory> reverse;
        planned_lists_restore(
            session, user,
            [&] {
                ListsPlan plan;
                if (own_area && plan_flat_area(session, user, list, *at, plan.lists, &plan.notes)) {
                    plan.flat = true;
                    return plan;
                }
                plan.snapshot = history_entry_snapshot(session, user, entry);
                plan_area_lists(session, user, plan.snapshot, area.key, plan);
                return plan;
            },
            [&](const ListsPlan& plan) {
                // An entry of the one list gives its reverse entry its head as stored.
                reverse = create_reverse_history_snapshot(session, user,
                                                          own_area ? entry.snapshot : plan.snapshot,
                                                          area.key, target_label);
            },
            &noted);
        if (reverse) note_restored_categories(session, *reverse, noted);
        return;
    }
    if (!own_area) entry.snapshot = history_entry_snapshot(session, user, entry);
    auto reverse =
        create_reverse_history_snapshot(session, user, entry.snapshot, area.key, target_label);
    if (own_area) {
        ListsPlan plan;
        if (plan_flat_area(session, user, list, *at, plan.lists, &plan.notes))
            return write_plan(session, user, plan, notes);
        entry.snapshot = history_entry_snapshot(session, user, entry);
    }
    restore_pricing_snapshot_area(session, user, entry.snapshot, area.key, &noted);
    if (reverse) note_restored_categories(session, *reverse, noted);
}

void restore_history_entry_whole(DbSession& session, const User& user, const PricingHistory& entry,
                                 std::string_view target_label, RestoreNotes* notes) {
    planned_lists_restore(
        session, user,
        [&] {
            ListsPlan plan;
            plan.snapshot = history_entry_snapshot(session, user, entry);
            plan_with_stored(session, user, plan.snapshot, std::nullopt, plan);
            return plan;
        },
        [&](const ListsPlan&) {
            create_full_reverse_history_snapshot(session, user, target_label);
        },
        notes);
}

void set_restore_lock_pause(std::function<void(RecordId owner)> pause) {
    std::lock_guard lock(lock_pause_mutex());
    lock_pause() = std::move(pause);
}

json area_restore_lists(DbSession& session, const User& user, const json& snapshot,
                        std::string_view area) {
    return merged_area_lists(read_stored_lists(session, user.id), snapshot, area);
}

}  // namespace zelmo::calculation
