// Restores, step one: the rows of a snapshot read into the records they would write.
#include "app/calculation/history/restore_steps.h"

#include "app/calculation/history/restore_fields.h"
#include "app/core/records/document_options.h"
#include "app/core/records/document_status.h"
#include "app/core/values/formatters.h"

namespace zelmo::calculation::restore_steps {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;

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

}  // namespace zelmo::calculation::restore_steps
