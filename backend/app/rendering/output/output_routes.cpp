/*
 * Answers the preview, download, Word and refresh routes of quotes, invoices, work orders and
 * delivery notes. Kind<R> ties a record class to its page kind and render functions, so one set of
 * templates serves all four. A PDF request loads the document, computes the key, gives the
 * database connection back and only then takes the bytes from the cache or renders them. A Word
 * request loads the same way but builds its file every time. The refresh routes check ownership,
 * drop the cached PDFs and redirect to the document's page.
 */
#include "app/rendering/output/output_routes.h"

#include <type_traits>

#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/records/record_store.h"
#include "app/core/web/http_error.h"
#include "app/rendering/output/document_outputs.h"
#include "app/rendering/pdf/documents.h"
#include "app/rendering/word/word_document.h"
#include "app/sales/follow_up_documents.h"
#include "app/sales/invoices/payment_status.h"

namespace zelmo::rendering::output {

namespace {

using core::DeliveryNote;
using core::Invoice;
using core::PdfSettings;
using core::Quote;
using core::RequestContext;
using core::Response;
using core::WorkOrder;

// What differs between the four document types: the kind of its pages (path parameter,
// 404 text, detail path) and its two files.
template <class R>
struct Kind;

template <>
struct Kind<Quote> {
    // A reference to the sales module's own object, so path parameter and 404 text stay the same
    // as on the quote's pages.
    static constexpr const sales::DocumentKind& kind = sales::QUOTE_KIND;
    static constexpr auto render_pdf = pdf::quote_pdf;
    static constexpr auto word_input = word::quote_word_input;
};

template <>
struct Kind<Invoice> {
    static constexpr const sales::DocumentKind& kind = sales::INVOICE_KIND;
    static constexpr auto render_pdf = pdf::invoice_pdf;
    static constexpr auto word_input = word::invoice_word_input;
};

template <>
struct Kind<WorkOrder> {
    static constexpr const sales::DocumentKind& kind = sales::WORK_ORDER_KIND;
    static constexpr auto render_pdf = pdf::work_order_pdf;
    static constexpr auto word_input = word::work_order_word_input;
};

template <>
struct Kind<DeliveryNote> {
    static constexpr const sales::DocumentKind& kind = sales::DELIVERY_NOTE_KIND;
    // The lambda offers the two-argument form in which pdf_answer calls every render_pdf.
    static constexpr auto render_pdf = [](const DeliveryNote& note, const PdfSettings* settings) {
        return pdf::delivery_note_pdf(note, settings);
    };
    static constexpr auto word_input = word::delivery_note_word_input;
};

// Callers may dereference both document and settings of the result: a missing document throws
// here, and a loaded one always has its settings.
template <class R>
DocumentWithSettings<R> load_document(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    // The parameter is dereferenced unchecked, so the route's path must carry an integer under the
    // name in id_param.
    auto loaded = document_with_pdf_settings<R>(core::request_db(ctx),
                                                *ctx.params.integer(Kind<R>::kind.id_param), user);
    if (!loaded.document) throw core::HttpError(404, std::string(Kind<R>::kind.not_found));
    // An invoice's PDF and Word file show the payment status its pages show, computed for
    // this answer only: a reading route stores nothing.
    if constexpr (std::is_same_v<R, Invoice>)
        sales::sync_invoice_payment_status(*loaded.document, *loaded.settings);
    return loaded;
}

// The order of steps matters: the status line has to be added before the key is computed, and the
// key before the connection is closed.
template <class R>
Response pdf_answer(RequestContext& ctx, bool download) {
    auto loaded = load_document<R>(ctx);
    auto& db = core::request_db(ctx);
    // The computed payment status joins the key: the stored columns may hold an older one.
    if constexpr (std::is_same_v<R, Invoice>)
        loaded.stored_columns += "payment_status=" + loaded.document->status + "\n";
    // Still needs the database, because for a quote the selected text template is read here.
    const std::string key = pdf_cache_signature(db, loaded, document_type_key<R>());
    // The render needs no database: the request's connection goes back to the pool first.
    core::core_services(ctx).close_db();
    // The lambda refers to `loaded`, which holds the records themselves and so stays usable after
    // the connection is closed. It runs only when the cache has no bytes for the key.
    std::string bytes = cached_pdf_bytes(
        key, [&] { return Kind<R>::render_pdf(*loaded.document, &*loaded.settings); });
    return pdf_document_response(std::move(bytes), loaded.document->number, download);
}

// Handlers take the request context alone, so preview and download each get a function that fixes
// the flag.
template <class R>
Response pdf_preview(RequestContext& ctx) {
    return pdf_answer<R>(ctx, false);
}

template <class R>
Response pdf_download(RequestContext& ctx) {
    return pdf_answer<R>(ctx, true);
}

// Without a cache there is no key to build, so the computed payment status reaches the file
// through the document alone.
template <class R>
Response word_answer(RequestContext& ctx) {
    auto loaded = load_document<R>(ctx);
    core::core_services(ctx).close_db();
    std::string bytes =
        word::editable_word_document(Kind<R>::word_input(*loaded.document, &*loaded.settings));
    return word_document_response(std::move(bytes), loaded.document->number);
}

// Does the work of refresh_owned for the route that names its parameter quote_id, with the quote's
// own 404 text. Ownership is checked before clearing, so a foreign id neither drops entries nor
// sends a notice.
Response refresh_quote_pdf(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    const auto id = *ctx.params.integer("quote_id");
    if (!user_has_document<Quote>(core::request_db(ctx), id, user))
        throw core::HttpError(404, std::string(Kind<Quote>::kind.not_found));
    clear_document_pdf_cache("quote", user.id, id);
    return Response::redirect("/quotes/" + std::to_string(id) + "#pdf-preview");
}

template <class R>
Response refresh_owned(RequestContext& ctx, core::RecordId id) {
    const core::User& user = core::current_user(ctx);
    if (!user_has_document<R>(core::request_db(ctx), id, user))
        throw core::HttpError(404, "Dokument nicht gefunden");
    // The user's id can stand for the owner's in the cache key, since the check above has just
    // shown that the document is theirs.
    clear_document_pdf_cache(document_type_key<R>(), user.id, id);
    return Response::redirect(sales::kind_url(Kind<R>::kind, id) + "#pdf-preview");
}

// Turns the type in the path into a record class: "invoice" with id 12 runs refresh_owned<Invoice>
// and drops that user's cached PDFs of invoice 12. The texts compared here equal the
// document_type_key values, and an unknown type gets a 404 before any query.
Response refresh_document_pdf(RequestContext& ctx) {
    const std::string& type = ctx.params.text("document_type");
    const auto id = *ctx.params.integer("document_id");
    if (type == "quote") return refresh_owned<Quote>(ctx, id);
    if (type == "invoice") return refresh_owned<Invoice>(ctx, id);
    if (type == "work_order") return refresh_owned<WorkOrder>(ctx, id);
    if (type == "delivery_note") return refresh_owned<DeliveryNote>(ctx, id);
    throw core::HttpError(404, "Dokumentart nicht gefunden");
}

}  // namespace

// Delivery notes are bound under names starting with "delivery_", while their type key is
// "delivery_note". A further document type needs its three bindings here and a branch in
// refresh_document_pdf.
void bind_output_routes(core::RouteBindings& bindings) {
    bindings.bind("quote_pdf_preview", {pdf_preview<Quote>});
    bindings.bind("quote_pdf_download", {pdf_download<Quote>});
    bindings.bind("quote_word_document", {word_answer<Quote>});
    bindings.bind("delivery_pdf_preview", {pdf_preview<DeliveryNote>});
    bindings.bind("delivery_pdf_download", {pdf_download<DeliveryNote>});
    bindings.bind("delivery_word_document", {word_answer<DeliveryNote>});
    bindings.bind("work_order_pdf_preview", {pdf_preview<WorkOrder>});
    bindings.bind("work_order_pdf_download", {pdf_download<WorkOrder>});
    bindings.bind("work_order_word_document", {word_answer<WorkOrder>});
    bindings.bind("invoice_pdf_preview", {pdf_preview<Invoice>});
    bindings.bind("invoice_pdf_download", {pdf_download<Invoice>});
    bindings.bind("invoice_word_document", {word_answer<Invoice>});
    bindings.bind("refresh_quote_pdf", {refresh_quote_pdf});
    bindings.bind("refresh_document_pdf", {refresh_document_pdf});
}

}  // namespace zelmo::rendering::output
