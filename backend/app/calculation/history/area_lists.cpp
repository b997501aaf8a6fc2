// Area restores: the entry's lists of the area matched into the current state.
#include "app/calculation/history/restore_steps.h"

#include <algorithm>
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restore_fields.h"

namespace zelmo::calculation::restore_steps {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;

namespace {

// The current rows that links are re-pointed by: only their ids and the fields
// normalize_snapshot_relations identifies them by (copies of the whole lists would cost
// more than the rest of the restore).
json relation_reference(const StoredLists& stored) {
    json current = json::object();
    auto rows = [&](std::string_view key, const auto& records, auto row) {
        json list = json::array();
        for (const auto& record : records) list.push_back(row(record));
        current[std::string(key)] = std::move(list);
    };
    rows("parameters", stored.parameters, [](const CalculationParameter& p) -> json {
        return {
            {"id", p.id}, {"name", p.name}, {"category", p.category}, {"type", p.parameter_type}};
    });
    rows("customers", stored.customers, [](const Customer& c) -> json {
        return {{"id", c.id}, {"name", c.name}, {"email", c.email}};
    });
    rows("quotes", stored.quotes, [](const Quote& q) -> json {
        return {
            {"id", q.id}, {"number", q.number}, {"created_at", snapshot_record_time(q.created_at)}};
    });
    rows("delivery_notes", stored.delivery_notes, [](const DeliveryNote& d) -> json {
        return {
            {"id", d.id}, {"number", d.number}, {"created_at", snapshot_record_time(d.created_at)}};
    });
    rows("text_templates", stored.text_templates, [](const TextTemplate& t) -> json {
        return {{"id", t.id}, {"name", t.name}};
    });
    return current;
}

}  // namespace

bool area_restore_takes_from_entry(const json& snapshot, const HistoryArea& area,
                                   std::string_view key) {
    const std::vector<std::string> dependent = entry_dependent_lists(snapshot);
    return snapshot.is_object() && snapshot.contains(std::string(key)) &&
           (std::find(area.snapshot_keys.begin(), area.snapshot_keys.end(), key) !=
                area.snapshot_keys.end() ||
            std::find(dependent.begin(), dependent.end(), std::string(key)) != dependent.end());
}

// The current state as snapshot lists from the stored records, with the area's lists
// of the entry in their place.
json merged_area_lists(const StoredLists& stored, const json& snapshot, std::string_view area,
                       RestoreNotes* notes) {
    const HistoryArea* found = find_history_area(area);
    if (!found) throw RestoreError("Unbekannter Verlaufsbereich.");
    bool holds = false;
    for (const auto key : found->snapshot_keys)
        if (!key.empty() && snapshot.is_object() && snapshot.contains(key)) holds = true;
    if (!holds)
        throw RestoreError("Dieser ältere Stand enthält keine Daten für den Bereich „" +
                           std::string(found->label) + "“.");
    json merged = snapshot_head(4);
    for (const auto key : SNAPSHOT_LISTS) {
        const std::string name(key);
        if (!area_restore_takes_from_entry(snapshot, *found, key))
            merged[name] = snapshot_list(stored, key);
        else
            merged[name] = snapshot.at(name).is_null() ? json::array() : snapshot.at(name);
    }
    const json current = relation_reference(stored);
    const std::int64_t cleared = normalize_snapshot_relations(merged, {&current, &snapshot});
    if (notes) notes->cleared_links += cleared;
    return merged;
}

}  // namespace zelmo::calculation::restore_steps
