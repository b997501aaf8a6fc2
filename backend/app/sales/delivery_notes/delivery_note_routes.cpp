#include "app/sales/delivery_notes/delivery_note_routes.h"
#include "app/core/records/document_status.h"
#include "app/sales/document_panel.h"

#include <nlohmann/json.hpp>

#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"
#include "app/sales/delivery_notes/delivery_note_records.h"
#include "app/sales/invoices/invoice_creation.h"
#include "app/sales/invoices/invoice_queries.h"
#include "app/sales/invoices/invoice_views.h"
#include "app/sales/invoices/payment_status.h"
#include "app/sales/numbering/document_numbers.h"

namespace zelmo::sales {

namespace {

using Json = nlohmann::ordered_json;
using core::HttpError;
using core::RequestContext;
using core::Response;

const std::string NOT_FOUND = "Lieferschein nicht gefunden";

core::RecordId path_id(const RequestContext& ctx, std::string_view name) {
    return ctx.params.integer(name).value_or(0);
}

std::string note_url(core::RecordId id) { return document_url("/delivery-notes", id); }

const Json& quote_details_of(const core::DeliveryNote& note) {
    static const Json empty = Json::object();
    if (!note.details.is_object()) return empty;
    auto it = note.details.find("quote_details");
    return it != note.details.end() && it->is_object() ? *it : empty;
}

bool note_matches(const std::string& q, const core::DeliveryNote& note) {
    const Json& quote_details = quote_details_of(note);
    return core::text_matches(
        q, {note.number, note.customer, note.title, detail_text(note.details, "quote_number"),
            detail_text(quote_details, "customer_email"),
            detail_text(quote_details, "customer_contact")});
}

Response create_delivery_note(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::RecordId quote_id = path_id(ctx, "quote_id");
    const core::RecordId note_id = with_number_retry(db, [&] {
        auto quote = core::load_owned_for_update<core::Quote>(db, user.id, quote_id);
        if (!quote) throw HttpError(404, "Offerte nicht gefunden");
        calculation::create_pricing_history_snapshot(
            db, user, "Vor Lieferschein aus Offerte erstellen: " + quote->number, "delivery_notes");
        core::DeliveryNote note = delivery_note_from_quote(*quote);
        note.number = next_number<core::DeliveryNote>(db, user, "LS");
        core::save_record(db, note);
        quote->status = core::status_text(core::QuoteStatus::delivery_note_created);
        core::save_record(db, *quote);
        db.commit();
        return note.id;
    });
    return Response::redirect(note_url(note_id));
}

Response create_invoice_from_delivery(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::RecordId note_id = path_id(ctx, "note_id");
    const core::RecordId invoice_id = with_number_retry(db, [&] {
        auto note = owner_document<core::DeliveryNote>(db, user.id, note_id);
        if (!note) throw HttpError(404, NOT_FOUND);
        calculation::create_pricing_history_snapshot(
            db, user, "Vor Rechnung aus Lieferschein erstellen: " + note->number, "invoices");
        core::Invoice invoice = invoice_from_delivery_note(*note, local_today());
        invoice.number = next_number<core::Invoice>(db, user, "RE");
        core::save_record(db, invoice);
        db.commit();
        return invoice.id;
    });
    return Response::redirect(document_url("/invoices", invoice_id));
}

Response delivery_notes(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const std::string& q = ctx.params.text("q");
    Json rows = Json::array();
    for (const core::DeliveryNote& note :
         owner_documents_newest_first<core::DeliveryNote>(db, user.id)) {
        if (!note_matches(q, note)) continue;
        rows.push_back({{"id", note.id},
                        {"number", note.number},
                        {"customer", note.customer},
                        {"title", note.title},
                        {"quote_number", detail_text(note.details, "quote_number")},
                        {"created_at", created_date_text(note.created_at)},
                        {"url", note_url(note.id)}});
    }
    Json view = {{"page_title", "Lieferscheine"},
                 {"user", core::user_view(user)},
                 {"q", q},
                 {"has_delivery_notes", !rows.empty()},
                 {"delivery_notes", std::move(rows)}};
    return core::page_response(ctx, "delivery_notes.html", view);
}

Response delivery_note_detail(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    auto note = owner_document<core::DeliveryNote>(db, user.id, path_id(ctx, "note_id"));
    if (!note) throw HttpError(404, NOT_FOUND);
    const Json& details = note->details;
    std::string currency = detail_text(details, "currency");
    if (currency.empty()) currency = detail_text(quote_details_of(*note), "currency");
    if (currency.empty()) currency = "CHF";
    Json items = item_rows_view(
        details.is_object() && details.contains("items") ? details["items"] : Json::array(),
        currency);
    const std::string base = note_url(note->id);
    Json view = {{"page_title", "Lieferschein " + note->number},
                 {"user", core::user_view(user)},
                 {"note",
                  {{"id", note->id},
                   {"number", note->number},
                   {"customer", note->customer},
                   {"title", note->title},
                   {"quote_number", detail_text(details, "quote_number")},
                   {"has_quote_number", !detail_text(details, "quote_number").empty()},
                   {"quantity", detail_text(details, "quantity")},
                   {"created_at", created_date_text(note->created_at)},
                   {"url", base}}},
                 {"has_items", !items.empty()},
                 {"items", std::move(items)},
                 {"links", output_links_view(base)}};
    add_document_panel(view, db, user, "delivery_note", note->id, "Lieferschein",
                       details.is_object() ? details.value("items", Json::array()) : Json::array(),
                       details);
    return core::page_response(ctx, "delivery_detail.html", view);
}

Response delete_delivery_note(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    if (auto note =
            core::load_owned_for_update<core::DeliveryNote>(db, user.id, path_id(ctx, "note_id"))) {
        calculation::create_document_history_snapshot(
            db, user, "Vor Lieferschein löschen: " + note->number, "delivery_note",
            {.delivery_note = &*note}, "manual", std::nullopt, /*include_relations=*/true);
        clear_invoice_delivery_links(db, user.id, note->id);
        core::delete_record<core::DeliveryNote>(db, note->id);
        db.commit();
    }
    return Response::redirect("/delivery-notes");
}

}  // namespace

void bind_delivery_note_routes(core::RouteBindings& bindings) {
    bindings.bind("create_delivery_note", {create_delivery_note});
    bindings.bind("create_invoice_from_delivery", {create_invoice_from_delivery});
    bindings.bind("delivery_notes",
                  {delivery_notes, {core::query_param("q", core::ParamType::text, "")}});
    bindings.bind("delivery_note_detail", {delivery_note_detail});
    bindings.bind("delete_delivery_note", {delete_delivery_note});
}

}  // namespace zelmo::sales
