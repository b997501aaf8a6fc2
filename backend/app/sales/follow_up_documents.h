#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/request_context.h"
#include "app/core/web/response.h"
#include "app/sales/invoices/invoice_queries.h"
#include "app/sales/numbering/document_numbers.h"
#include "app/sales/search/document_search_index.h"
#include "app/sales/search/search_values.h"

// The shape that the invoice, work-order and delivery-note pages share: a document kind's
// path and texts, its loading by path id, the creation from another document inside the
// number retry, the deletion and the common parts of a detail page. Each kind keeps only
// what is its own.
namespace zelmo::sales {

// What tells one kind of document from the others on its pages.
struct DocumentKind {
    std::string_view list_path;   // "/invoices"
    std::string_view id_param;    // the path parameter of a detail route, "invoice_id"
    std::string_view not_found;   // the 404 text, "Rechnung nicht gefunden"
    std::string_view panel_type;  // the PDF editor's document type, "invoice"
    std::string_view label;       // "Rechnung"
};

inline constexpr DocumentKind QUOTE_KIND{"/quotes", "quote_id", "Offerte nicht gefunden", "quote",
                                         "Offerte"};
inline constexpr DocumentKind INVOICE_KIND{"/invoices", "invoice_id", "Rechnung nicht gefunden",
                                           "invoice", "Rechnung"};
inline constexpr DocumentKind WORK_ORDER_KIND{"/work-orders", "order_id", "Zavovez nicht gefunden",
                                              "work_order", "Zavovez"};
inline constexpr DocumentKind DELIVERY_NOTE_KIND{
    "/delivery-notes", "note_id", "Lieferschein nicht gefunden", "delivery_note", "Lieferschein"};

// The whole-number path parameter, 0 when missing.
core::RecordId path_id(const core::RequestContext& ctx, std::string_view name);

// "/invoices/7".
std::string kind_url(const DocumentKind& kind, core::RecordId id);

// The owner's document of the kind, else 404 with the kind's text.
template <class R>
R load_document(core::DbSession& db, const core::User& user, const DocumentKind& kind,
                core::RecordId id) {
    auto record = owner_document<R>(db, user.id, id);
    if (!record) throw core::HttpError(404, std::string(kind.not_found));
    return std::move(*record);
}

// The same, locked for the rest of the transaction: for a handler that changes it.
template <class R>
R load_document_for_update(core::DbSession& db, const core::User& user, const DocumentKind& kind,
                           core::RecordId id) {
    auto record = core::load_owned_for_update<R>(db, user.id, id);
    if (!record) throw core::HttpError(404, std::string(kind.not_found));
    return std::move(*record);
}

// How a document of type Doc is made from one of type Source.
template <class Doc, class Source>
struct Conversion {
    const DocumentKind& source;  // where the source id and its 404 text come from
    const DocumentKind& target;  // where the answer leads
    std::string history_label;   // "Vor Rechnung aus Offerte erstellen: ", + the source's number
    std::string history_area;    // the area the label names
    std::string number_prefix;   // "RE"
    Doc (*make)(const Source& source);
    std::string source_status{};  // the source's new status; empty leaves it
    // An existing document to lead to instead of making one (the one work order of a
    // quote); asked before and again once the numbering lock is held.
    std::optional<core::RecordId> (*existing)(core::DbSession& db, const core::User& user,
                                              const Source& source) = nullptr;
};

// Loads (and locks) the owner's source inside the number retry (so a retry starts from the stored
// state), writes the history entry, makes and numbers the document, stores it with the
// source's new status and commits once; answers 303 to the document.
template <class Doc, class Source>
core::Response create_from_source(core::RequestContext& ctx,
                                  const Conversion<Doc, Source>& conversion) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::RecordId source_id = path_id(ctx, conversion.source.id_param);
    const core::RecordId id = with_number_retry(db, [&]() -> core::RecordId {
        Source source = load_document_for_update<Source>(db, user, conversion.source, source_id);
        if (conversion.existing) {
            if (auto existing = conversion.existing(db, user, source)) return *existing;
        }
        calculation::create_pricing_history_snapshot(
            db, user, conversion.history_label + source.number, conversion.history_area);
        Doc document = conversion.make(source);
        document.number = next_number<Doc>(db, user, conversion.number_prefix);
        // The numbering lock is held now: a parallel creation that came first has
        // committed its document, and this one stores nothing.
        if (conversion.existing) {
            if (auto existing = conversion.existing(db, user, source)) {
                db.rollback();
                return *existing;
            }
        }
        core::save_record(db, document);
        if constexpr (requires { source.status; }) {
            if (!conversion.source_status.empty()) {
                source.status = conversion.source_status;
                core::save_record(db, source);
            }
        }
        db.commit();
        return document.id;
    });
    return core::Response::redirect(kind_url(conversion.target, id));
}

// Deletes the owner's document named by the path: `before` writes the history entry and
// clears what points at it; a missing or foreign id changes nothing. Answers 303 to the
// kind's list in every case.
template <class R, class Before>
core::Response delete_document(core::RequestContext& ctx, const DocumentKind& kind,
                               Before&& before) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    if (auto document = core::load_owned_for_update<R>(db, user.id, path_id(ctx, kind.id_param))) {
        before(db, user, *document);
        core::delete_record<R>(db, document->id);
        db.commit();
    }
    return core::Response::redirect(std::string(kind.list_path));
}

// The window of a list page over `total` documents; sets the view's `pagination` when
// there is more than one page (as the quote and customer lists do).
core::PageWindow document_list_window(const core::RequestContext& ctx, const DocumentKind& kind,
                                      std::size_t total, nlohmann::ordered_json& view);

// The documents a list page shows, newest first, a page of them. Without a search only the
// page's documents are read, of their details only the members `row_details` that a row
// shows, and the total is the owner's kept count. A search (`q` not blank) finds its matches
// through the kept match keys (their rule is `matches`) and reads only the page's documents
// so. Of invoices the keys hold all but the status, which is worked out for the day: a query
// that matches no status text can match no worked-out status, so the keys find the same; a
// query that matches one ("offen", "bez") reads all of the owner's invoices, of their details
// only what a row shows and the search matches, and pages those that `matches(q, document)`.
template <class R, class Matches>
std::vector<R> document_list_page(core::RequestContext& ctx, core::DbSession& db,
                                  const core::User& user, const DocumentKind& kind,
                                  Matches&& matches, std::span<const std::string_view> row_details,
                                  nlohmann::ordered_json& view) {
    const std::string& q = ctx.params.text("q");
    if (!core::strip_whitespace(q).empty()) {
        bool whole = false;
        if constexpr (std::is_same_v<R, core::Invoice>) whole = query_matches_an_invoice_status(q);
        if (whole) {
            // What the search matches of the details, beside what a row shows.
            std::vector<std::string_view> members(row_details.begin(), row_details.end());
            members.insert(members.end(), INVOICE_SEARCH_DETAILS.begin(),
                           INVOICE_SEARCH_DETAILS.end());
            std::vector<R> found;
            for (auto& document : owner_documents_newest_first<R>(db, user.id, members))
                if (matches(q, document)) found.push_back(std::move(document));
            const core::PageWindow window = document_list_window(ctx, kind, found.size(), view);
            return std::vector<R>(std::make_move_iterator(found.begin() + window.first),
                                  std::make_move_iterator(found.begin() + window.last));
        } else {
            const std::vector<core::RecordId> ids = matching_document_ids<R>(db, user.id, q);
            const core::PageWindow window = document_list_window(ctx, kind, ids.size(), view);
            return owner_documents_with_ids<R>(db, user.id,
                                               std::span<const core::RecordId>(ids).subspan(
                                                   window.first, window.last - window.first),
                                               row_details);
        }
    }
    const auto total = static_cast<std::size_t>(owner_document_count<R>(db, user.id));
    const core::PageWindow window = document_list_window(ctx, kind, total, view);
    return owner_documents_page<R>(db, user.id, window.first, window.last - window.first,
                                   row_details);
}

// The rows, the output links, the link to the quote it came from (while the quote is
// there: deleting a quote clears the links) and the PDF editor panel of a detail page,
// merged into view.
void add_document_body(nlohmann::ordered_json& view, core::DbSession& db, const core::User& user,
                       const DocumentKind& kind, core::RecordId id,
                       std::optional<core::RecordId> quote_id,
                       const nlohmann::ordered_json& details, const std::string& currency);

}  // namespace zelmo::sales
