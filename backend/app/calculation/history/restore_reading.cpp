// Restores, step one: the rows of a snapshot read into the records they would write.
#include "app/calculation/history/restore_steps.h"

#include "app/calculation/history/restore_fields.h"
#include "app/core/records/document_options.h"
#include "app/core/records/document_status.h"
#include "app/core/values/formatters.h"

namespace zelmo::calculation::restore_steps {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;

namespace {

// One row of each business list as the record it would write (the owner's).
Customer customer_of(const json& row, RecordId owner) {
    Customer c;
    c.owner_id = owner;
    c.name = text_or(row, "name", "Kunde");
    c.address = text_or(row, "address", "");
    c.contact = text_or(row, "contact", "");
    c.email = text_or(row, "email", "");
    c.phone = text_or(row, "phone", "");
    c.notes = text_or(row, "notes", "");
    c.is_active = flag_or_true(row, "is_active");
    c.created_at = time_of(row);
    return c;
}

TextTemplate text_template_of(const json& row, RecordId owner) {
    TextTemplate t;
    t.owner_id = owner;
    t.name = text_or(row, "name", "Textvorlage");
    t.body = text_or(row, "body", "");
    t.is_active = flag_or_true(row, "is_active");
    t.created_at = time_of(row);
    return t;
}

PdfSettings pdf_settings_of(const json& row, RecordId owner) {
    PdfSettings s;
    s.owner_id = owner;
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
    return s;
}

DocumentPreset document_preset_of(const json& row, RecordId owner) {
    DocumentPreset d;
    d.owner_id = owner;
    d.name = text_or(row, "name", "Vorlage");
    d.options = options_or_default(row, "options");
    d.is_active = flag_or_true(row, "is_active");
    d.created_at = time_of(row);
    return d;
}

Quote quote_of(const json& row, RecordId owner) {
    Quote q;
    q.owner_id = owner;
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
    return q;
}

DeliveryNote delivery_note_of(const json& row, RecordId owner) {
    DeliveryNote d;
    d.owner_id = owner;
    d.quote_id = id_of(row, "quote_id");
    d.number = text_or(row, "number", "LS");
    d.customer = text_or(row, "customer", "Kunde");
    d.title = text_or(row, "title", "Lieferschein");
    d.details = map_or_empty(row, "details");
    d.created_at = time_of(row);
    return d;
}

WorkOrder work_order_of(const json& row, RecordId owner) {
    WorkOrder w;
    w.owner_id = owner;
    w.quote_id = id_of(row, "quote_id");
    w.customer_id = id_of(row, "customer_id");
    w.number = text_or(row, "number", "AUF");
    w.customer = text_or(row, "customer", "Kunde");
    w.title = text_or(row, "title", "Zavovez");
    w.status = text_or(row, "status", core::status_text(core::WorkOrderStatus::open));
    w.details = map_or_empty(row, "details");
    w.created_at = time_of(row);
    return w;
}

Invoice invoice_of(const json& row, RecordId owner) {
    Invoice i;
    i.owner_id = owner;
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
    return i;
}

// The list's rows that are objects, each read by `read` and added under the row's id.
template <class R, class Read>
void read_list(TargetList<R>& targets, const json& snapshot, std::string_view key, RecordId owner,
               Read read) {
    for (const auto& row : list(snapshot, key))
        if (row.is_object()) targets.add(read(row, owner), id_of(row));
}

}  // namespace

void read_business_lists(TargetLists& lists, const User& user, const json& snapshot) {
    read_list(lists.customers, snapshot, "customers", user.id, customer_of);
    read_list(lists.text_templates, snapshot, "text_templates", user.id, text_template_of);
    read_list(lists.pdf_settings, snapshot, "pdf_settings", user.id, pdf_settings_of);
    read_list(lists.document_presets, snapshot, "document_presets", user.id, document_preset_of);
    read_list(lists.quotes, snapshot, "quotes", user.id, quote_of);
    read_list(lists.delivery_notes, snapshot, "delivery_notes", user.id, delivery_note_of);
    read_list(lists.work_orders, snapshot, "work_orders", user.id, work_order_of);
    read_list(lists.invoices, snapshot, "invoices", user.id, invoice_of);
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

}  // namespace zelmo::calculation::restore_steps
