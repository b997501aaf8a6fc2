// Whole and area restores: the lists of a snapshot replace the current state.
#include "app/calculation/history/restores.h"

#include "app/core/records/document_status.h"

#include <algorithm>
#include <chrono>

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

void restore_business_lists(DbSession& session, const User& user, const json& snapshot) {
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
        put(session, c, id_of(row));
    }
    for (const auto& row : list(snapshot, "text_templates")) {
        if (!row.is_object()) continue;
        TextTemplate t;
        t.owner_id = user.id;
        t.name = text_or(row, "name", "Textvorlage");
        t.body = text_or(row, "body", "");
        t.is_active = flag_or_true(row, "is_active");
        t.created_at = time_of(row);
        put(session, t, id_of(row));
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
        put(session, s, id_of(row));
    }
    for (const auto& row : list(snapshot, "document_presets")) {
        if (!row.is_object()) continue;
        DocumentPreset d;
        d.owner_id = user.id;
        d.name = text_or(row, "name", "Vorlage");
        d.options = options_or_default(row, "options");
        d.is_active = flag_or_true(row, "is_active");
        d.created_at = time_of(row);
        put(session, d, id_of(row));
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
        put(session, q, id_of(row));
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
        put(session, d, id_of(row));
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
        put(session, w, id_of(row));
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
        put(session, i, id_of(row));
    }
}

void restore_catalogue_lists(DbSession& session, const User& user, const json& snapshot) {
    for (const auto& row : list(snapshot, "categories")) {
        if (!row.is_object()) continue;
        CalculationCategory c;
        c.owner_id = user.id;
        c.name = text_or(row, "name", "Allgemein");
        c.is_active = flag_or_true(row, "is_active");
        c.created_at = time_of(row);
        put(session, c, id_of(row));
    }
    for (const auto& row : list(snapshot, "subcategories")) {
        if (!row.is_object()) continue;
        CalculationSubcategory s;
        s.owner_id = user.id;
        s.category = text_or(row, "category", "Allgemein");
        s.name = text_or(row, "name", "Allgemein");
        s.is_active = flag_or_true(row, "is_active");
        s.created_at = time_of(row);
        put(session, s, id_of(row));
    }
    for (const auto& row : list(snapshot, "parameters")) {
        if (!row.is_object()) continue;
        CalculationParameter p;
        p.owner_id = user.id;
        p.color = std::string(PARAMETER_COLORS[0]);
        apply_parameter_row(p, row);
        p.points = points_of(row);
        put(session, p, id_of(row));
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
        put(session, a, id_of(row));
        // Links keep their own ids, so they are inserted one by one after the article.
        for (const auto& link_row : list(row, "parameter_links")) {
            if (!link_row.is_object()) continue;
            const auto parameter_id = id_of(link_row, "parameter_id");
            if (!parameter_id || *parameter_id == 0) continue;
            CalculationProductParameter link;
            link.owner_id = user.id;
            link.product_id = a.id;
            link.parameter_id = *parameter_id;
            link.quantity_factor = number_or(link_row, "quantity_factor", 1.0);
            link.created_at = time_of(link_row);
            put(session, link, id_of(link_row));
        }
    }
}

}  // namespace

void restore_pricing_snapshot(DbSession& session, const User& user, const json& snapshot) {
    const json& format = field(snapshot, "format");
    if (!format.is_string() || format.get<std::string>() != SNAPSHOT_FORMAT)
        throw RestoreError("History-Snapshot passt nicht zu Zelmo Zavovez.");
    const bool business = snapshot.contains("customers");
    if (business) delete_owner_business_records(session, user.id);
    delete_owner_catalogue_records(session, user.id);
    if (business) restore_business_lists(session, user, snapshot);
    restore_catalogue_lists(session, user, snapshot);
    advance_restored_sequences(session);
}

void restore_pricing_snapshot_area(DbSession& session, const User& user, const json& snapshot,
                                   std::string_view area) {
    const std::string scope = scope_of(snapshot);
    if (scope == "document") return restore_document_history_snapshot(session, user, snapshot);
    if (scope == "pdf_settings")
        return restore_pdf_settings_history_snapshot(session, user, snapshot);
    if (scope == "parameter_create")
        return restore_parameter_creation_snapshot(session, user, snapshot);
    if (scope == "parameter") return restore_parameter_snapshot(session, user, snapshot);
    if (scope == "category_assignment")
        return restore_category_assignment_snapshot(session, user, snapshot);

    const HistoryArea* found = find_history_area(area);
    if (!found) throw RestoreError("Unbekannter Verlaufsbereich.");
    bool holds = false;
    for (const auto key : found->snapshot_keys)
        if (!key.empty() && snapshot.is_object() && snapshot.contains(key)) holds = true;
    if (!holds)
        throw RestoreError("Dieser ältere Stand enthält keine Daten für den Bereich „" +
                           std::string(found->label) + "“.");
    const json current = pricing_snapshot_payload(session, user, HISTORY_AREA_ALL);
    json merged = current;
    for (const auto key : found->snapshot_keys) {
        if (key.empty() || !snapshot.contains(key)) continue;
        const json& list_value = snapshot.at(key);
        merged[std::string(key)] = list_value.is_null() ? json::array() : list_value;
    }
    normalize_snapshot_relations(merged, {&current, &snapshot});
    restore_pricing_snapshot(session, user, merged);
}

}  // namespace zelmo::calculation
