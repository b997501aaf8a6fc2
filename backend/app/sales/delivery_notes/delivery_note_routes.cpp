/*
 * Serves the pages and actions of delivery notes by giving the shared document functions the parts
 * that differ for this kind. Two actions fill a Conversion and leave the work to
 * create_from_source: quote to note, and note to invoice. The list and the detail page start from
 * the same head view, to which the detail page adds quantity, body and currency. Deletion passes
 * delete_document a callback that takes a history snapshot and clears invoice links. The handlers
 * are local to this unit and reach the router through the names bound at the end.
 */
#include "app/sales/delivery_notes/delivery_note_routes.h"
#include "app/core/records/document_status.h"
#include "app/sales/document_panel.h"

#include <nlohmann/json.hpp>

#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/json_lookup.h"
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
#include "app/sales/document_pages.h"
#include "app/sales/document_views.h"
#include "app/sales/follow_up_documents.h"
#include "app/sales/invoices/invoice_creation.h"
#include "app/sales/invoices/invoice_queries.h"
#include "app/sales/invoices/payment_status.h"
#include "app/sales/numbering/document_numbers.h"
#include "app/sales/search/search_values.h"

namespace zelmo::sales {

namespace {

using Json = nlohmann::ordered_json;
using core::RequestContext;
using core::Response;

// Returns a reference into the note, which must outlive it, or to one shared empty object when the
// details or their quote_details are not objects.
const Json& quote_details_of(const core::DeliveryNote& note) {
    static const Json empty = Json::object();
    if (!note.details.is_object()) return empty;
    auto it = note.details.find("quote_details");
    return it != note.details.end() && it->is_object() ? *it : empty;
}

Response create_delivery_note(RequestContext& ctx) {
    // Built once, on the first request, and shared by later ones, so it may hold nothing that
    // belongs to a single request.
    static const Conversion<core::DeliveryNote, core::Quote> conversion{
        .source = QUOTE_KIND,
        .target = DELIVERY_NOTE_KIND,
        .history_label = "Vor Lieferschein aus Offerte erstellen: ",
        .history_area = "delivery_notes",
        .number_prefix = "LS",
        .make = delivery_note_from_quote,
        .source_status = std::string(core::status_text(core::QuoteStatus::delivery_note_created))};
    return create_from_source(ctx, conversion);
}

// The quote's status does not change: the note has none to pass on.
Response create_invoice_from_delivery(RequestContext& ctx) {
    static const Conversion<core::Invoice, core::DeliveryNote> conversion{
        .source = DELIVERY_NOTE_KIND,
        .target = INVOICE_KIND,
        .history_label = "Vor Rechnung aus Lieferschein erstellen: ",
        .history_area = "invoices",
        .number_prefix = "RE",
        .make = [](const core::DeliveryNote& note) {
            // The date is read inside the lambda, on each conversion. As a value in the static
            // above it would stay at the day of the first request.
            return invoice_from_delivery_note(note, local_today());
        }};
    return create_from_source(ctx, conversion);
}

Json note_row(const core::DeliveryNote& note) {
    return document_head_view(note, DELIVERY_NOTE_KIND.list_path);
}

Response delivery_notes(RequestContext& ctx) {
    // The rows land under "delivery_notes" and the flag under "has_delivery_notes".
    // HEAD_VIEW_DETAILS has to name each details member that note_row reads; extend it when the
    // row shows more.
    const Json view = document_list_view<core::DeliveryNote>(
        ctx, DELIVERY_NOTE_KIND, "Lieferscheine", "delivery_notes", delivery_matches, note_row,
        HEAD_VIEW_DETAILS);
    return core::page_response(ctx, "delivery_notes.html", view);
}

// The note's own currency, else its quote's, else CHF.
std::string note_currency(const core::DeliveryNote& note) {
    // With an empty own currency and "EUR" in the quote's details the result is "EUR"; with both
    // empty it is "CHF".
    std::string currency = core::member_text(note.details, "currency");
    if (currency.empty()) currency = core::member_text(quote_details_of(note), "currency");
    return currency.empty() ? "CHF" : currency;
}

Response delivery_note_detail(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::DeliveryNote note =
        load_document<core::DeliveryNote>(db, user, DELIVERY_NOTE_KIND, path_id(ctx, "note_id"));
    Json fields = document_head_view(note, DELIVERY_NOTE_KIND.list_path);
    // The list row has no quantity, so it is added here to the head fields, before they move into
    // the view under "note".
    fields["quantity"] = quantity_view_text(note.details, "quantity");
    Json view = document_detail_view(user, DELIVERY_NOTE_KIND, note.number, "note", fields);
    add_document_body(view, db, user, DELIVERY_NOTE_KIND, note.id, note.quote_id, note.details,
                      note_currency(note));
    return core::page_response(ctx, "delivery_detail.html", view);
}

Response delete_delivery_note(RequestContext& ctx) {
    return delete_document<core::DeliveryNote>(
        ctx, DELIVERY_NOTE_KIND,
        [](core::DbSession& db, const core::User& user, const core::DeliveryNote& note) {
            // The snapshot goes first, while invoices still point at this note; taken after the
            // next call, it could no longer find them by that link.
            calculation::create_document_history_snapshot(
                db, user, "Vor Lieferschein löschen: " + note.number, "delivery_note",
                {.delivery_note = &note}, "manual", std::nullopt, /*include_relations=*/true);
            clear_invoice_delivery_links(db, user.id, note.id);
        });
}

}  // namespace

void bind_delivery_note_routes(core::RouteBindings& bindings) {
    bindings.bind("create_delivery_note", {create_delivery_note});
    bindings.bind("create_invoice_from_delivery", {create_invoice_from_delivery});
    // The list declares its query parameters because document_list_view reads "q" from them; the
    // other handlers declare none.
    bindings.bind("delivery_notes", {delivery_notes, document_list_params()});
    bindings.bind("delivery_note_detail", {delivery_note_detail});
    bindings.bind("delete_delivery_note", {delete_delivery_note});
}

}  // namespace zelmo::sales
