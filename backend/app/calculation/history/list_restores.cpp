// Whole and area restores: the lists of a snapshot replace the current state.
#include "app/calculation/history/restores.h"

#include "app/core/records/document_status.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/crypto/digest.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;
using json = nlohmann::ordered_json;

namespace {

// A record as a snapshot row would write it, with the row's id (none: the database
// assigns one). An article's links come after it, each with its own id.
template <class R>
struct Target {
    R record;
    std::optional<RecordId> id;
    bool write = true;
    std::vector<Target<CalculationProductParameter>> links{};
};

// One list of a restore: the rows the snapshot would write, and the owner's stored
// records. Only the rows that differ from the stored ones are written: a stored
// record equal to its row stays untouched (and so keeps no version); every other
// stored record is deleted, and the rows written, as a full rewrite would.
template <class R>
struct TargetList {
    std::vector<Target<R>> targets;
    std::vector<R> stored;
    std::set<RecordId> replaced;

    Target<R>& add(R record, std::optional<RecordId> id) {
        targets.push_back({std::move(record), id});
        return targets.back();
    }
    bool kept(RecordId id) const { return !replaced.contains(id); }
    // A stored record that must go (its parent is replaced, and a database with
    // foreign keys would change it), together with its row.
    void replace(RecordId id) {
        if (!replaced.insert(id).second) return;
        for (auto& target : targets)
            if (target.id == id) target.write = true;
    }
    std::vector<RecordId> replaced_ids() const { return {replaced.begin(), replaced.end()}; }
};

struct TargetLists {
    TargetList<Customer> customers;
    TargetList<TextTemplate> text_templates;
    TargetList<PdfSettings> pdf_settings;
    TargetList<DocumentPreset> document_presets;
    TargetList<Quote> quotes;
    TargetList<DeliveryNote> delivery_notes;
    TargetList<WorkOrder> work_orders;
    TargetList<Invoice> invoices;
    TargetList<CalculationCategory> categories;
    TargetList<CalculationSubcategory> subcategories;
    TargetList<CalculationParameter> parameters;
    TargetList<CalculationProduct> products;
};

void read_business_lists(TargetLists& lists, const User& user, const json& snapshot) {
    for (const auto& row : list(snapshot, "customers")) {
        if (!row.is_object()) continue;
        Customer c;
        c.owner_id = user.id;
        c.name = text_or(row, "name", "Kunde");
        c.address = text_or(row, "address", "");
        c.contact = text_or(row, "contact", "");
        c.email = text_or(row, "email", "");
        c.phone = text_or(row, "phone", "");
        c.notes = text_or(row, "notes", "");
        c.is_active = flag_or_true(row, "is_active");
        c.created_at = time_of(row);
        lists.customers.add(std::move(c), id_of(row));
    }
    for (const auto& row : list(snapshot, "text_templates")) {
        if (!row.is_object()) continue;
        TextTemplate t;
        t.owner_id = user.id;
        t.name = text_or(row, "name", "Textvorlage");
        t.body = text_or(row, "body", "");
        t.is_active = flag_or_true(row, "is_active");
        t.created_at = time_of(row);
        lists.text_templates.add(std::move(t), id_of(row));
    }
    for (const auto& row : list(snapshot, "pdf_settings")) {
        if (!row.is_object()) continue;
        PdfSettings s;
        s.owner_id = user.id;
        s.logo_filename = text_or(row, "logo_filename", "");
        s.logo_mime = text_or(row, "logo_mime", "");
        s.logo_data = bytes_from_snapshot(field(row, "logo_data"));
        s.logo_position = text_or(row, "logo_position", "top_right");
        s.logo_width_mm = number_or(row, "logo_width_mm", 34.0);
        s.font_family = text_or(row, "font_family", "ArialNarrow");
        s.custom_font_filename = text_or(row, "custom_font_filename", "");
        s.custom_font_data = bytes_from_snapshot(field(row, "custom_font_data"));
        s.title_size = number_or(row, "title_size", 22.0);
        s.heading_size = number_or(row, "heading_size", 15.0);
        s.body_size = number_or(row, "body_size", 11.0);
        s.table_size = number_or(row, "table_size", 11.0);
        s.document_options = options_or_default(row, "document_options");
        s.quote_template_id = id_of(row, "quote_template_id");
        s.created_at = time_of(row);
        lists.pdf_settings.add(std::move(s), id_of(row));
    }
    for (const auto& row : list(snapshot, "document_presets")) {
        if (!row.is_object()) continue;
        DocumentPreset d;
        d.owner_id = user.id;
        d.name = text_or(row, "name", "Vorlage");
        d.options = options_or_default(row, "options");
        d.is_active = flag_or_true(row, "is_active");
        d.created_at = time_of(row);
        lists.document_presets.add(std::move(d), id_of(row));
    }
    for (const auto& row : list(snapshot, "quotes")) {
        if (!row.is_object()) continue;
        Quote q;
        q.owner_id = user.id;
        q.customer_id = id_of(row, "customer_id");
        q.number = text_or(row, "number", "OFF");
        q.customer = text_or(row, "customer", "Kunde");
        q.title = text_or(row, "title", "Offerte");
        q.quantity = number_or(row, "quantity", 0.0);
        q.currency = text_or(row, "currency", "CHF");
        q.items = list_or_empty(row, "items");
        q.total = number_or(row, "total", 0.0);
        q.status = text_or(row, "status", core::status_text(core::QuoteStatus::draft));
        q.details = map_or_empty(row, "details");
        q.created_at = time_of(row);
        lists.quotes.add(std::move(q), id_of(row));
    }
    for (const auto& row : list(snapshot, "delivery_notes")) {
        if (!row.is_object()) continue;
        DeliveryNote d;
        d.owner_id = user.id;
        d.quote_id = id_of(row, "quote_id");
        d.number = text_or(row, "number", "LS");
        d.customer = text_or(row, "customer", "Kunde");
        d.title = text_or(row, "title", "Lieferschein");
        d.details = map_or_empty(row, "details");
        d.created_at = time_of(row);
        lists.delivery_notes.add(std::move(d), id_of(row));
    }
    for (const auto& row : list(snapshot, "work_orders")) {
        if (!row.is_object()) continue;
        WorkOrder w;
        w.owner_id = user.id;
        w.quote_id = id_of(row, "quote_id");
        w.customer_id = id_of(row, "customer_id");
        w.number = text_or(row, "number", "AUF");
        w.customer = text_or(row, "customer", "Kunde");
        w.title = text_or(row, "title", "Zavovez");
        w.status = text_or(row, "status", core::status_text(core::WorkOrderStatus::open));
        w.details = map_or_empty(row, "details");
        w.created_at = time_of(row);
        lists.work_orders.add(std::move(w), id_of(row));
    }
    for (const auto& row : list(snapshot, "invoices")) {
        if (!row.is_object()) continue;
        Invoice i;
        i.owner_id = user.id;
        i.quote_id = id_of(row, "quote_id");
        i.delivery_note_id = id_of(row, "delivery_note_id");
        i.customer_id = id_of(row, "customer_id");
        i.number = text_or(row, "number", "RE");
        i.customer = text_or(row, "customer", "Kunde");
        i.title = text_or(row, "title", "Rechnung");
        i.status = text_or(row, "status", core::status_text(core::InvoiceStatus::open));
        i.total = number_or(row, "total", 0.0);
        i.currency = text_or(row, "currency", "CHF");
        i.details = map_or_empty(row, "details");
        i.created_at = time_of(row);
        lists.invoices.add(std::move(i), id_of(row));
    }
}

void read_catalogue_lists(TargetLists& lists, const User& user, const json& snapshot) {
    for (const auto& row : list(snapshot, "categories")) {
        if (!row.is_object()) continue;
        CalculationCategory c;
        c.owner_id = user.id;
        c.name = text_or(row, "name", "Allgemein");
        c.is_active = flag_or_true(row, "is_active");
        c.created_at = time_of(row);
        lists.categories.add(std::move(c), id_of(row));
    }
    for (const auto& row : list(snapshot, "subcategories")) {
        if (!row.is_object()) continue;
        CalculationSubcategory s;
        s.owner_id = user.id;
        s.category = text_or(row, "category", "Allgemein");
        s.name = text_or(row, "name", "Allgemein");
        s.is_active = flag_or_true(row, "is_active");
        s.created_at = time_of(row);
        lists.subcategories.add(std::move(s), id_of(row));
    }
    for (const auto& row : list(snapshot, "parameters")) {
        if (!row.is_object()) continue;
        CalculationParameter p;
        p.owner_id = user.id;
        p.color = std::string(PARAMETER_COLORS[0]);
        apply_parameter_row(p, row);
        p.points = points_of(row);
        lists.parameters.add(std::move(p), id_of(row));
    }
    for (const auto& row : list(snapshot, "products")) {
        if (!row.is_object()) continue;
        CalculationProduct a;
        a.owner_id = user.id;
        a.item_number = text_or(row, "item_number", "");
        a.name = text_or(row, "name", "Artikel");
        a.description = text_or(row, "description", "");
        a.unit_label = text_or(row, "unit_label", "Stück");
        a.price_source = text_or(row, "price_source", "tier");
        a.tier_prices = list_or_empty(row, "tier_prices");
        a.base_quantity = number_or(row, "base_quantity", 1.0);
        a.is_active = flag_or_true(row, "is_active");
        a.created_at = time_of(row);
        auto& links = lists.products.add(std::move(a), id_of(row)).links;
        // Links keep their own ids, so they are inserted one by one after the article.
        for (const auto& link_row : list(row, "parameter_links")) {
            if (!link_row.is_object()) continue;
            const auto parameter_id = id_of(link_row, "parameter_id");
            if (!parameter_id || *parameter_id == 0) continue;
            CalculationProductParameter link;
            link.owner_id = user.id;
            link.parameter_id = *parameter_id;
            link.quantity_factor = number_or(link_row, "quantity_factor", 1.0);
            link.created_at = time_of(link_row);
            links.push_back({std::move(link), id_of(link_row)});
        }
    }
}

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

bool in(const std::set<RecordId>& ids, const std::optional<RecordId>& id) {
    return id && ids.contains(*id);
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

template <class R>
void write_rows(DbSession& session, TargetList<R>& list) {
    for (auto& target : list.targets) {
        if (!target.write) continue;
        put(session, target.record, target.id);
        for (auto& link : target.links) {
            link.record.product_id = target.record.id;
            put(session, link.record, link.id);
        }
    }
}

// Deleted children first, written parents first, in the order of a full rewrite.
void write_restored_lists(DbSession& session, RecordId owner, TargetLists& lists, bool business,
                          RestoreNotes* notes);

void restore_lists(DbSession& session, const User& user, TargetLists& lists, bool business,
                   StoredLists stored, RestoreNotes* notes) {
    if (business) {
        compare_with_stored(lists.customers, std::move(stored.customers));
        compare_with_stored(lists.text_templates, std::move(stored.text_templates));
        compare_with_stored(lists.pdf_settings, std::move(stored.pdf_settings));
        compare_with_stored(lists.document_presets, std::move(stored.document_presets));
        compare_with_stored(lists.quotes, std::move(stored.quotes));
        compare_with_stored(lists.delivery_notes, std::move(stored.delivery_notes));
        compare_with_stored(lists.work_orders, std::move(stored.work_orders));
        compare_with_stored(lists.invoices, std::move(stored.invoices));
    }
    compare_with_stored(lists.categories, std::move(stored.categories));
    compare_with_stored(lists.subcategories, std::move(stored.subcategories));
    compare_with_stored(lists.parameters, std::move(stored.parameters));
    compare_with_stored(lists.products, std::move(stored.products));
    replace_dependants(lists);
    write_restored_lists(session, user.id, lists, business, notes);
}

// The ids a list holds once the restore is written: the stored records it keeps and the
// rows it writes.
template <class R>
std::set<RecordId> ids_after(DbSession& session, RecordId owner, const TargetList<R>& list) {
    std::set<RecordId> ids;
    for (const auto& row :
         session.query("SELECT id FROM " + session.engine().table(record_table<R>().name) +
                           " WHERE owner_id = :o",
                       {owner}))
        if (const auto id = row.integer(0); id && list.kept(*id)) ids.insert(*id);
    for (const auto& target : list.targets)
        if (target.id) ids.insert(*target.id);
    return ids;
}

// A link of a written row to a record the restore does not leave in place is cleared, as
// the link's own deletion rule does when that record is deleted: a document keeps its
// place and loses the link (SET NULL), an article loses the link row (CASCADE). So no
// restore writes a link to a record that is gone, nor to one that took its id since.
void clear_gone_links(DbSession& session, RecordId owner, TargetLists& lists, RestoreNotes* notes) {
    const auto customers = ids_after(session, owner, lists.customers);
    const auto quotes = ids_after(session, owner, lists.quotes);
    const auto delivery_notes = ids_after(session, owner, lists.delivery_notes);
    const auto templates = ids_after(session, owner, lists.text_templates);
    const auto parameters = ids_after(session, owner, lists.parameters);
    std::int64_t cleared = 0;
    auto clear = [&](std::optional<RecordId>& link, const std::set<RecordId>& targets) {
        if (link && !targets.contains(*link)) {
            link.reset();
            ++cleared;
        }
    };
    for (auto& t : lists.quotes.targets)
        if (t.write) clear(t.record.customer_id, customers);
    for (auto& t : lists.pdf_settings.targets)
        if (t.write) clear(t.record.quote_template_id, templates);
    for (auto& t : lists.delivery_notes.targets)
        if (t.write) clear(t.record.quote_id, quotes);
    for (auto& t : lists.work_orders.targets)
        if (t.write) {
            clear(t.record.quote_id, quotes);
            clear(t.record.customer_id, customers);
        }
    for (auto& t : lists.invoices.targets)
        if (t.write) {
            clear(t.record.quote_id, quotes);
            clear(t.record.delivery_note_id, delivery_notes);
            clear(t.record.customer_id, customers);
        }
    for (auto& t : lists.products.targets) {
        if (!t.write) continue;
        const auto before = t.links.size();
        std::erase_if(t.links, [&](const Target<CalculationProductParameter>& link) {
            return !parameters.contains(link.record.parameter_id);
        });
        cleared += static_cast<std::int64_t>(before - t.links.size());
    }
    if (notes) notes->cleared_links += cleared;
}

void write_restored_lists(DbSession& session, RecordId owner, TargetLists& lists, bool business,
                          RestoreNotes* notes) {
    clear_gone_links(session, owner, lists, notes);
    if (business) {
        delete_owner_records_with_ids<Invoice>(session, owner, lists.invoices.replaced_ids());
        delete_owner_records_with_ids<WorkOrder>(session, owner, lists.work_orders.replaced_ids());
        delete_owner_records_with_ids<DeliveryNote>(session, owner,
                                                    lists.delivery_notes.replaced_ids());
        delete_owner_records_with_ids<Quote>(session, owner, lists.quotes.replaced_ids());
        delete_owner_records_with_ids<PdfSettings>(session, owner,
                                                   lists.pdf_settings.replaced_ids());
        delete_owner_records_with_ids<DocumentPreset>(session, owner,
                                                      lists.document_presets.replaced_ids());
        delete_owner_records_with_ids<TextTemplate>(session, owner,
                                                    lists.text_templates.replaced_ids());
        delete_owner_records_with_ids<Customer>(session, owner, lists.customers.replaced_ids());
    }
    delete_links_of_products(session, owner, lists.products.replaced_ids());
    delete_owner_records_with_ids<CalculationProduct>(session, owner,
                                                      lists.products.replaced_ids());
    delete_points_of_parameters(session, owner, lists.parameters.replaced_ids());
    delete_owner_records_with_ids<CalculationParameter>(session, owner,
                                                        lists.parameters.replaced_ids());
    delete_owner_records_with_ids<CalculationSubcategory>(session, owner,
                                                          lists.subcategories.replaced_ids());
    delete_owner_records_with_ids<CalculationCategory>(session, owner,
                                                       lists.categories.replaced_ids());
    if (business) {
        write_rows(session, lists.customers);
        write_rows(session, lists.text_templates);
        write_rows(session, lists.pdf_settings);
        write_rows(session, lists.document_presets);
        write_rows(session, lists.quotes);
        write_rows(session, lists.delivery_notes);
        write_rows(session, lists.work_orders);
        write_rows(session, lists.invoices);
    }
    write_rows(session, lists.categories);
    write_rows(session, lists.subcategories);
    write_rows(session, lists.parameters);
    write_rows(session, lists.products);
}

// The owner's stored records, read once: the business lists only when the snapshot
// restores them.
StoredLists stored_lists_of(DbSession& session, RecordId owner, bool business) {
    if (business) return read_stored_lists(session, owner);
    StoredLists stored;
    stored.categories = owner_records<CalculationCategory>(session, owner);
    stored.subcategories = owner_records<CalculationSubcategory>(session, owner);
    stored.parameters = owner_records<CalculationParameter>(session, owner);
    stored.products = owner_records<CalculationProduct>(session, owner);
    return stored;
}

void restore_with_stored(DbSession& session, const User& user, const json& snapshot,
                         std::optional<StoredLists> stored, RestoreNotes* notes) {
    const json& format = field(snapshot, "format");
    if (!format.is_string() || format.get<std::string>() != SNAPSHOT_FORMAT)
        throw RestoreError("History-Snapshot passt nicht zu Zelmo Zavovez.");
    const bool business = snapshot.contains("customers");
    TargetLists lists;
    if (business) read_business_lists(lists, user, snapshot);
    read_catalogue_lists(lists, user, snapshot);
    if (!stored) stored = stored_lists_of(session, user.id, business);
    restore_lists(session, user, lists, business, std::move(*stored), notes);
    advance_restored_sequences(session);
}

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
        return {{"id", q.id}, {"number", q.number}};
    });
    rows("delivery_notes", stored.delivery_notes, [](const DeliveryNote& d) -> json {
        return {{"id", d.id}, {"number", d.number}};
    });
    rows("text_templates", stored.text_templates, [](const TextTemplate& t) -> json {
        return {{"id", t.id}, {"name", t.name}};
    });
    return current;
}

// The current state as snapshot lists from the stored records, with the area's lists
// of the entry in their place.
json merged_area_lists(const StoredLists& stored, const json& snapshot, std::string_view area) {
    const HistoryArea* found = find_history_area(area);
    if (!found) throw RestoreError("Unbekannter Verlaufsbereich.");
    bool holds = false;
    for (const auto key : found->snapshot_keys)
        if (!key.empty() && snapshot.is_object() && snapshot.contains(key)) holds = true;
    if (!holds)
        throw RestoreError("Dieser ältere Stand enthält keine Daten für den Bereich „" +
                           std::string(found->label) + "“.");
    json merged = snapshot_head(4);
    const std::vector<std::string> dependent = entry_dependent_lists(snapshot);
    for (const auto key : SNAPSHOT_LISTS) {
        const std::string name(key);
        const bool from_entry =
            snapshot.contains(name) &&
            (std::find(found->snapshot_keys.begin(), found->snapshot_keys.end(), key) !=
                 found->snapshot_keys.end() ||
             std::find(dependent.begin(), dependent.end(), name) != dependent.end());
        if (!from_entry)
            merged[name] = snapshot_list(stored, key);
        else
            merged[name] = snapshot.at(name).is_null() ? json::array() : snapshot.at(name);
    }
    const json current = relation_reference(stored);
    normalize_snapshot_relations(merged, {&current, &snapshot});
    return merged;
}

// ---- an area entry of one business list, from the records changed since it ------------
//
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
    if (identity) row["number"] = q.number;
    return row;
}

json delivery_note_reference(const DeliveryNote& d, bool identity) {
    json row = {{"id", d.id}, {"quote_id", link_value(d.quote_id)}};
    if (identity) row["number"] = d.number;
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

// The one business list an area restores; empty for the catalogue areas.
std::string_view flat_list_of(const HistoryArea& area) {
    const std::string_view key = area.snapshot_keys[0];
    for (std::size_t i = 1; i < area.snapshot_keys.size(); ++i)
        if (!area.snapshot_keys[i].empty()) return {};
    bool flat = false;
    for_each_flat_list([&](const auto& list) { flat = flat || list.key == key; });
    return flat ? key : std::string_view();
}

template <class R>
std::vector<R> owner_records_with_ids(DbSession& session, RecordId owner,
                                      const std::set<RecordId>& ids) {
    std::vector<R> out;
    const std::vector<RecordId> all(ids.begin(), ids.end());
    constexpr std::size_t batch = 400;
    for (std::size_t start = 0; start < all.size(); start += batch) {
        SqlParams params{owner};
        std::string list;
        for (std::size_t k = start; k < std::min(all.size(), start + batch); ++k) {
            list += (list.empty() ? ":i" : ", :i") + std::to_string(k);
            params.emplace_back(all[k]);
        }
        for (auto& record :
             find_records<R>(session, "owner_id = :o AND id IN (" + list + ") ORDER BY id", params))
            out.push_back(std::move(record));
    }
    return out;
}

// An article link to a parameter that is not the owner's: the merged lists would drop
// it, which the record-by-record restore leaves to the whole one.
bool has_dangling_article_links(DbSession& session, RecordId owner) {
    Engine& engine = session.engine();
    const auto row = session.query_one(
        "SELECT COUNT(*) FROM " + engine.table(record_table<CalculationProductParameter>().name) +
            " l JOIN " + engine.table(record_table<CalculationProduct>().name) +
            " a ON a.id = l.product_id WHERE a.owner_id = :o AND NOT EXISTS (SELECT 1 FROM " +
            engine.table(record_table<CalculationParameter>().name) +
            " p WHERE p.id = l.parameter_id AND p.owner_id = :o2)",
        {owner, owner});
    return row && row->integer(0).value_or(0) > 0;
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
    for (const auto& record :
         find_record_columns<R>(session, columns, "owner_id = :o ORDER BY id", {owner}))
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

// Returns false, having written nothing, where the restore must take the whole lists.
bool restore_flat_area(DbSession& session, const User& user, std::string_view restored,
                       std::int64_t at, RestoreNotes* notes) {
    const RecordId owner = user.id;
    if (has_dangling_article_links(session, owner)) return false;
    FlatState state;
    for_each_flat_list(
        [&](const auto& list) { read_reference_rows(session, owner, list, restored, at, state); });
    json entry = json::object();
    entry[std::string(restored)] = state.merged[std::string(restored)];
    state.normalized = state.merged;
    normalize_snapshot_relations(state.normalized, {&state.current, &entry});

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
    if (scope == "parameter") return restore_parameter_snapshot(session, user, snapshot);
    if (scope == "category_assignment")
        return restore_category_assignment_snapshot(session, user, snapshot);

    // The stored records serve both the merged lists and the comparison of the restore
    // (the merged lists always hold the business lists, so all twelve are needed).
    StoredLists stored = read_stored_lists(session, user.id);
    const json merged = merged_area_lists(stored, snapshot, area);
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

void restore_history_entry_area(DbSession& session, const User& user, PricingHistory entry,
                                const HistoryArea& area, std::string_view target_label,
                                RestoreNotes* notes) {
    const auto at = versioned_number(session, user, entry);
    const std::string_view list = flat_list_of(area);
    const json& stored_area = history_area_field(entry.snapshot);
    // A reverse entry that holds dependent lists restores them all, which the one-list
    // path does not.
    const bool own_area = at && !list.empty() && stored_area.is_string() &&
                          stored_area.get<std::string>() == area.key &&
                          entry_dependent_lists(entry.snapshot).empty();
    if (!own_area) entry.snapshot = history_entry_snapshot(session, user, entry);
    create_reverse_history_snapshot(session, user, entry.snapshot, area.key, target_label);
    if (own_area) {
        if (restore_flat_area(session, user, list, *at, notes)) return;
        entry.snapshot = history_entry_snapshot(session, user, entry);
    }
    restore_pricing_snapshot_area(session, user, entry.snapshot, area.key, notes);
}

json area_restore_lists(DbSession& session, const User& user, const json& snapshot,
                        std::string_view area) {
    return merged_area_lists(read_stored_lists(session, user.id), snapshot, area);
}

}  // namespace zelmo::calculation
