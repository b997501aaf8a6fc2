// Whole and area restores: the lists of a snapshot replace the current state, in steps
// (restore_steps.h): read, check, match, write.
#include "app/calculation/history/restores.h"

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

void restore_with_stored(DbSession& session, const User& user, const json& snapshot,
                         std::optional<StoredLists> stored, RestoreNotes* notes) {
    const json& format = field(snapshot, "format");
    if (!format.is_string() || format.get<std::string>() != SNAPSHOT_FORMAT)
        throw RestoreError("History-Snapshot passt nicht zu Zelmo Zavovez.");
    const bool business = snapshot.contains("customers");
    TargetLists lists;
    read_snapshot_lists(lists, user, snapshot, business);
    // The owner's stored records, read once: the business lists only when the snapshot
    // restores them.
    if (!stored) stored = read_stored_lists(session, user.id, business);
    compare_with_stored_lists(lists, std::move(*stored), business);
    write_restored_lists(session, user.id, lists, business, notes);
    advance_restored_sequences(session);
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
    restore_with_stored(session, user, snapshot, std::nullopt, notes);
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

    // The stored records serve both the merged lists and the comparison of the restore
    // (the merged lists always hold the business lists, so all twelve are needed).
    StoredLists stored = read_stored_lists(session, user.id);
    const json merged = merged_area_lists(stored, snapshot, area, notes);
    restore_with_stored(session, user, merged, std::move(stored), notes);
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
    lock_for_restore(session, user, entry.snapshot);
    const auto at = versioned_number(session, user, entry);
    const std::string_view list = flat_list_of(area);
    const json& stored_area = history_area_field(entry.snapshot);
    // A reverse entry that holds dependent lists restores them all, which the one-list
    // path does not.
    const bool own_area = at && !list.empty() && stored_area.is_string() &&
                          stored_area.get<std::string>() == area.key &&
                          entry_dependent_lists(entry.snapshot).empty();
    if (!own_area) entry.snapshot = history_entry_snapshot(session, user, entry);
    auto reverse =
        create_reverse_history_snapshot(session, user, entry.snapshot, area.key, target_label);
    if (own_area) {
        if (restore_flat_area(session, user, list, *at, notes)) return;
        entry.snapshot = history_entry_snapshot(session, user, entry);
    }
    RestoreNotes own;
    RestoreNotes& noted = notes ? *notes : own;
    restore_pricing_snapshot_area(session, user, entry.snapshot, area.key, &noted);
    if (reverse) note_restored_categories(session, *reverse, noted);
}

json area_restore_lists(DbSession& session, const User& user, const json& snapshot,
                        std::string_view area) {
    return merged_area_lists(read_stored_lists(session, user.id), snapshot, area);
}

}  // namespace zelmo::calculation
