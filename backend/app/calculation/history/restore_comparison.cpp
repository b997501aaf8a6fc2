// Restores, step two: the rows compared with the stored records, so that only what differs
// is written.
#include "app/calculation/history/restore_steps.h"

#include <algorithm>
#include <map>
#include <type_traits>
#include "app/calculation/history/restore_fields.h"
#include "app/core/records/record_store.h"

namespace zelmo::calculation::restore_steps {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;

namespace {

// The stored form of a row: the writers applied, under the row's id.
template <class R>
R as_stored(const Target<R>& target) {
    R record = target.record;
    record.id = *target.id;
    apply_field_writers(record);
    return record;
}

template <class R>
bool same_as_stored(const Target<R>& target, const R& stored) {
    if constexpr (std::is_same_v<R, CalculationParameter>) {
        // Points come back with new ids, so only their values and order count.
        CalculationParameter record = as_stored(target);
        std::vector<CurvePoint> points = std::move(record.points), kept = stored.points;
        std::sort(kept.begin(), kept.end(),
                  [](const CurvePoint& a, const CurvePoint& b) { return a.id < b.id; });
        if (points.size() != kept.size()) return false;
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i].id = kept[i].id;
            points[i].parameter_id = kept[i].parameter_id;
            apply_field_writers(points[i]);
            if (!(points[i] == kept[i])) return false;
        }
        record.points = std::move(kept);
        return record == stored;
    } else if constexpr (std::is_same_v<R, CalculationProduct>) {
        CalculationProduct record = as_stored(target);
        for (const auto& link : target.links) {
            CalculationProductParameter written = as_stored(link);
            written.product_id = record.id;
            record.parameter_links.push_back(std::move(written));
        }
        auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
        std::sort(record.parameter_links.begin(), record.parameter_links.end(), by_id);
        CalculationProduct kept = stored;
        std::sort(kept.parameter_links.begin(), kept.parameter_links.end(), by_id);
        return record == kept;
    } else {
        return as_stored(target) == stored;
    }
}

// Every row needs an id of its own for a comparison with the stored records; a row
// without one gets an id from the database, which depends on what is still stored.
template <class R>
bool rows_have_own_ids(const TargetList<R>& list) {
    std::set<RecordId> ids, link_ids;
    for (const auto& target : list.targets) {
        if (!target.id || *target.id <= 0 || !ids.insert(*target.id).second) return false;
        for (const auto& link : target.links)
            if (!link.id || *link.id <= 0 || !link_ids.insert(*link.id).second) return false;
    }
    return true;
}

}  // namespace

template <class R>
void compare_with_stored(TargetList<R>& list, std::vector<R> stored_records) {
    list.stored = std::move(stored_records);
    std::set<RecordId> same;
    if (rows_have_own_ids(list)) {
        std::map<RecordId, const R*> stored;
        for (const auto& record : list.stored) stored.emplace(record.id, &record);
        for (auto& target : list.targets) {
            const auto it = stored.find(*target.id);
            if (it == stored.end() || !same_as_stored(target, *it->second)) continue;
            target.write = false;
            same.insert(*target.id);
        }
    }
    for (const auto& record : list.stored)
        if (!same.contains(record.id)) list.replaced.insert(record.id);
}

// A kept record that links to a replaced one is replaced too: the database sets its
// link to NULL (or deletes it) when the parent goes, and a full rewrite writes it anew.
void replace_dependants(TargetLists& lists) {
    for (const auto& q : lists.quotes.stored)
        if (in(lists.customers.replaced, q.customer_id)) lists.quotes.replace(q.id);
    for (const auto& s : lists.pdf_settings.stored)
        if (in(lists.text_templates.replaced, s.quote_template_id))
            lists.pdf_settings.replace(s.id);
    for (const auto& d : lists.delivery_notes.stored)
        if (in(lists.quotes.replaced, d.quote_id)) lists.delivery_notes.replace(d.id);
    for (const auto& w : lists.work_orders.stored)
        if (in(lists.quotes.replaced, w.quote_id) || in(lists.customers.replaced, w.customer_id))
            lists.work_orders.replace(w.id);
    for (const auto& i : lists.invoices.stored)
        if (in(lists.quotes.replaced, i.quote_id) ||
            in(lists.delivery_notes.replaced, i.delivery_note_id) ||
            in(lists.customers.replaced, i.customer_id))
            lists.invoices.replace(i.id);
    for (const auto& a : lists.products.stored)
        for (const auto& link : a.parameter_links)
            if (lists.parameters.replaced.contains(link.parameter_id)) lists.products.replace(a.id);
}

void compare_with_stored_lists(TargetLists& lists, StoredLists stored, bool business) {
    for_each_restored_list(
        business,
        [](std::string_view, auto& targets, auto& records) {
            compare_with_stored(targets, std::move(records));
        },
        lists, stored);
    replace_dependants(lists);
}

#define ZELMO_COMPARE_WITH_STORED(R) \
    template void compare_with_stored<R>(TargetList<R>&, std::vector<R>);
ZELMO_COMPARE_WITH_STORED(Customer)
ZELMO_COMPARE_WITH_STORED(TextTemplate)
ZELMO_COMPARE_WITH_STORED(PdfSettings)
ZELMO_COMPARE_WITH_STORED(DocumentPreset)
ZELMO_COMPARE_WITH_STORED(Quote)
ZELMO_COMPARE_WITH_STORED(DeliveryNote)
ZELMO_COMPARE_WITH_STORED(WorkOrder)
ZELMO_COMPARE_WITH_STORED(Invoice)
ZELMO_COMPARE_WITH_STORED(CalculationCategory)
ZELMO_COMPARE_WITH_STORED(CalculationSubcategory)
ZELMO_COMPARE_WITH_STORED(CalculationParameter)
ZELMO_COMPARE_WITH_STORED(CalculationProduct)
#undef ZELMO_COMPARE_WITH_STORED

}  // namespace zelmo::calculation::restore_steps
