#pragma once

// The twelve lists of a snapshot as one value each (the owner's stored records, the rows a
// restore writes), and the one table of their keys and record kinds that every step walks.

#include <string_view>
#include <type_traits>
#include <vector>

#include "app/core/records/models.h"

namespace zelmo::calculation {

// One slot per list, in the order a restore writes them (a list after the lists it links
// to): the business lists, then the catalogue.
template <template <class> class Slot>
struct SnapshotLists {
    Slot<core::Customer> customers;
    Slot<core::TextTemplate> text_templates;
    Slot<core::PdfSettings> pdf_settings;
    Slot<core::DocumentPreset> document_presets;
    Slot<core::Quote> quotes;
    Slot<core::DeliveryNote> delivery_notes;
    Slot<core::WorkOrder> work_orders;
    Slot<core::Invoice> invoices;
    Slot<core::CalculationCategory> categories;
    Slot<core::CalculationSubcategory> subcategories;
    Slot<core::CalculationParameter> parameters;
    Slot<core::CalculationProduct> products;
};

// f(key, slot of each given value...) for the lists a restore takes, in slot order: the
// catalogue, after the business lists when it takes those.
template <class F, class... Lists>
void for_each_restored_list(bool business, F&& f, Lists&... lists) {
    if (business) {
        f(std::string_view("customers"), lists.customers...);
        f(std::string_view("text_templates"), lists.text_templates...);
        f(std::string_view("pdf_settings"), lists.pdf_settings...);
        f(std::string_view("document_presets"), lists.document_presets...);
        f(std::string_view("quotes"), lists.quotes...);
        f(std::string_view("delivery_notes"), lists.delivery_notes...);
        f(std::string_view("work_orders"), lists.work_orders...);
        f(std::string_view("invoices"), lists.invoices...);
    }
    f(std::string_view("categories"), lists.categories...);
    f(std::string_view("subcategories"), lists.subcategories...);
    f(std::string_view("parameters"), lists.parameters...);
    f(std::string_view("products"), lists.products...);
}

// The same for every list.
template <class F, class... Lists>
void for_each_list(F&& f, Lists&... lists) {
    for_each_restored_list(true, f, lists...);
}

// The record kind of each list, for walks that need the kind only.
template <class R>
struct ListKind {
    using Record = R;
};
inline constexpr SnapshotLists<ListKind> LIST_KINDS{};

template <class Kind>
using RecordOf = typename std::remove_cvref_t<Kind>::Record;

// The slot of one record kind, and its list's key.
template <class R, template <class> class Slot>
Slot<R>& list_of(SnapshotLists<Slot>& lists) {
    Slot<R>* found = nullptr;
    for_each_list(
        [&](std::string_view, auto& slot) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(slot)>, Slot<R>>)
                found = &slot;
        },
        lists);
    return *found;
}

template <class R, template <class> class Slot>
const Slot<R>& list_of(const SnapshotLists<Slot>& lists) {
    return list_of<R>(const_cast<SnapshotLists<Slot>&>(lists));
}

template <class R>
std::string_view list_key() {
    std::string_view found;
    for_each_list(
        [&](std::string_view key, auto kind) {
            if constexpr (std::is_same_v<RecordOf<decltype(kind)>, R>) found = key;
        },
        LIST_KINDS);
    return found;
}

// The owner's stored records of the twelve lists, read once where a restore needs them
// both as snapshot rows and to compare its rows with.
template <class R>
using Records = std::vector<R>;
using StoredLists = SnapshotLists<Records>;

}  // namespace zelmo::calculation
