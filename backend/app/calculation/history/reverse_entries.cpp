// The reverse entry each restore writes first, so a restore can be undone.
#include "app/calculation/history/restores.h"

#include <algorithm>
#include <set>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/records/record_store.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;
using json = nlohmann::ordered_json;

namespace {

// The links the restore of `snapshot` changes besides the document's own: of each document
// it re-points at the document (its relations) or gives back a former link (the undo of an
// earlier restore), the link as it is now, so that the undo puts every one of them back.
json former_document_links(DbSession& session, const User& user, std::string_view type,
                           const json& snapshot) {
    json former = json::object();
    const json& relations = field(snapshot, "document_relations");
    const json& given_back = field(snapshot, "former_document_links");
    for (const auto& relation : document_relations_of(type)) {
        std::set<RecordId> ids;
        for (const RecordId id : relation_ids(relations, relation.relation_key)) ids.insert(id);
        for (const auto& row : list(given_back, relation.relation_key))
            if (const auto id = id_of(row)) ids.insert(*id);
        json rows = json::array();
        for (const auto& [id, link] : document_links_of(session, user.id, relation.table_key,
                                                        relation.column, {ids.begin(), ids.end()}))
            rows.push_back({{"id", id}, {"link", link ? json(*link) : json(nullptr)}});
        former[std::string(relation.relation_key)] = std::move(rows);
    }
    return former;
}

// The lists outside the area that its restore of the entry changes: the dependent lists the
// entry restores with the area (a reverse entry's), and every list that points into a
// changed one, and into those in turn, in snapshot order.
std::vector<std::string> lists_changed_besides(const HistoryArea& area, const json& snapshot) {
    std::set<std::string, std::less<>> changed;
    std::vector<std::string> pending;
    auto add = [&](std::string_view key) {
        if (!key.empty() && changed.insert(std::string(key)).second)
            pending.push_back(std::string(key));
    };
    for (const auto key : area.snapshot_keys) add(key);
    for (const auto& key : entry_dependent_lists(snapshot)) add(key);
    // The area's own dependents even where no list of the area has a key of its own ("catalog").
    for (const auto key : history_area_dependents(area.key)) add(key);
    while (!pending.empty()) {
        const std::string key = std::move(pending.back());
        pending.pop_back();
        for (const auto dependent : history_area_dependents(key)) add(dependent);
    }
    std::vector<std::string> lists;
    for (const auto key : SNAPSHOT_LISTS)
        if (changed.contains(key) && std::find(area.snapshot_keys.begin(), area.snapshot_keys.end(),
                                               key) == area.snapshot_keys.end())
            lists.push_back(std::string(key));
    return lists;
}

HistoryDocument history_document(const Quote& quote) { return {.quote = &quote}; }
HistoryDocument history_document(const Invoice& invoice) { return {.invoice = &invoice}; }
HistoryDocument history_document(const WorkOrder& order) { return {.work_order = &order}; }
HistoryDocument history_document(const DeliveryNote& note) { return {.delivery_note = &note}; }

// The document as it is, or none where the restore brings it back: then its undo must find
// that document there, and nothing else, before it removes it.
template <class R>
void write_document_reverse_entry(DbSession& session, const User& user, const json& snapshot,
                                  const DocumentHistorySpec& spec, RecordId target,
                                  std::string_view target_label) {
    const HistoryArea* area = find_history_area(spec.area);
    const std::string label =
        "Vor " + std::string(area->label) + " zurücksetzen auf " + std::string(target_label);
    // A restore may delete the document and so clear the links to it: the reverse entry
    // keeps them to point them back.
    const bool with_relations = spec.type == "quote" || spec.type == "delivery_note";
    const std::optional<R> current = owned<R>(session, user, target);
    PricingHistory entry = document_history_entry(
        session, user, label, spec.type, current ? history_document(*current) : HistoryDocument{},
        "restore", target, with_relations);
    if (with_relations)
        entry.snapshot["former_document_links"] =
            former_document_links(session, user, spec.type, snapshot);
    if (const json* row = first_row(snapshot, spec.snapshot_key); !current && row) {
        json restored = {{"number", text_or(*row, "number", "Dokument")}};
        if (const auto time = time_of(*row)) restored["created_at"] = snapshot_record_time(time);
        entry.snapshot["restored_document"] = std::move(restored);
    }
    save_record(session, entry);
}

}  // namespace

std::string history_target_label(const PricingHistory& entry) {
    if (!entry.created_at) return std::to_string(entry.id);
    return time_text(*entry.created_at, "%d.%m.%Y %H:%M", ClockZone::utc);
}

bool create_focused_reverse_history_snapshot(DbSession& session, const User& user,
                                             const json& snapshot, std::string_view target_label) {
    const std::string scope = scope_of(snapshot);
    if (scope == "document") {
        const DocumentHistorySpec* spec = document_spec_of(snapshot);
        const auto target = id_of(snapshot, "target_document_id");
        if (spec && target) {
            visit_document_type(spec->type, [&](auto kind) {
                using R = typename decltype(kind)::type;
                write_document_reverse_entry<R>(session, user, snapshot, *spec, *target,
                                                target_label);
            });
            return true;
        }
    }
    if (scope == "pdf_settings") {
        const PdfSettings settings = pdf_settings_for(session, user);
        const json* first = first_row(snapshot, "pdf_settings");
        const bool logo = first && first->contains("logo_data");
        const bool font = first && first->contains("custom_font_data");
        create_pdf_settings_history_snapshot(
            session, user, "Vor PDF-Layout zurücksetzen auf " + std::string(target_label), settings,
            "restore", logo, font);
        return true;
    }
    return false;
}

std::optional<PricingHistory> create_reverse_history_snapshot(DbSession& session, const User& user,
                                                              const json& snapshot,
                                                              std::string_view area,
                                                              std::string_view target_label) {
    if (create_focused_reverse_history_snapshot(session, user, snapshot, target_label))
        return std::nullopt;
    const std::string scope = scope_of(snapshot);
    const std::string label_end(target_label);
    if (area == "parameters" && (scope == "parameter" || scope == "parameter_create")) {
        const auto id = id_of(snapshot, "target_parameter_id");
        if (id)
            if (auto parameter = owned<CalculationParameter>(session, user, *id))
                return create_parameter_history_snapshot(
                    session, user,
                    "Vor Parameter zurücksetzen auf " + label_end + ": " + parameter->name,
                    *parameter, "restore");
        return std::nullopt;
    }
    if (area == "parameters" && scope == "category_assignment") {
        auto ids = [&](std::string_view key) -> IdList {
            const json& value = field(snapshot, key);
            return value.is_array() ? value : json::array();
        };
        return create_category_assignment_history_snapshot(
            session, user, "Vor Kategoriezuordnung zurücksetzen auf " + label_end, std::nullopt,
            ids("target_parameter_ids"), ids("target_category_ids"), ids("target_subcategory_ids"),
            "restore");
    }
    const HistoryArea* found = find_history_area(area);
    if (!found) throw RestoreError("Unbekannter Verlaufsbereich.");
    create_pricing_history_snapshot(
        session, user, "Vor " + std::string(found->label) + " zurücksetzen auf " + label_end,
        found->key, "restore", lists_changed_besides(*found, snapshot));
    return std::nullopt;
}

void note_restored_categories(DbSession& session, PricingHistory& reverse,
                              const RestoreNotes& notes) {
    reverse.snapshot["made_categories"] = notes.made_categories;
    reverse.snapshot["made_subcategories"] = notes.made_subcategories;
    reverse.snapshot["removed_categories"] = notes.removed_categories;
    reverse.snapshot["removed_subcategories"] = notes.removed_subcategories;
    save_record(session, reverse);
}

void create_full_reverse_history_snapshot(DbSession& session, const User& user,
                                          std::string_view target_label) {
    create_pricing_history_snapshot(session, user,
                                    "Vor Zurücksetzen auf " + std::string(target_label),
                                    HISTORY_AREA_ALL, "restore");
}

}  // namespace zelmo::calculation
