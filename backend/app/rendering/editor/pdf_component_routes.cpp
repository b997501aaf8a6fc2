/*
 * Stores what the PDF panel posts for a quote, invoice, work order or delivery note. The handler
 * picks the record type from the document_type parameter and passes it to one shared template
 * function, which does the work for all four. That function loads the user's record for update,
 * takes a history snapshot, writes the posted values into the details, drops the document's cached
 * PDFs, commits and redirects to the panel on the detail page. An unknown type or document ends in
 * a 404 before anything is written.
 */
#include <algorithm>
#include <charconv>
#include <set>

#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/http_error.h"
#include "app/rendering/cache/pdf_cache.h"
#include "app/rendering/editor/pdf_component_editor.h"

namespace zelmo::rendering::editor {
namespace {

using core::HttpError;
using core::RequestContext;
using core::Response;

constexpr std::size_t INTRO_LIMIT = 12'000;
constexpr std::size_t DESCRIPTION_LIMIT = 6'000;
constexpr std::size_t UNIT_LIMIT = 40;

// Stripped before cutting, so leading whitespace does not use up the limit.
std::string cut(std::string_view text, std::size_t limit) {
    return std::string(core::utf8_truncate(core::strip_whitespace(text), limit));
}

// Decimal digits only (an optional sign is no index).
std::optional<std::size_t> whole_index(std::string_view text) {
    text = core::strip_whitespace(text);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow, so a digit string too large for size_t gives no index instead
    // of a wrapped one.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The panel's values written over a copy of the document's details.
Json panel_details(const Json& stored, const core::FormData& form) {
    // Only three keys are replaced below; everything else in the details is carried over. Details
    // that are not an object start as an empty one.
    Json details = stored.is_object() ? stored : Json::object();
    details["pdf_intro_text"] =
        cut(core::clean_posted_text(form.get("pdf_intro_text").value_or("")), INTRO_LIMIT);
    // The set removes repeated indices. Keys are rebuilt from the number, so a posted "07" reads
    // the field pdf_description_7.
    std::set<std::size_t> indices;
    for (const auto& raw : form.get_all("pdf_description_index"))
        if (auto index = whole_index(raw)) indices.insert(*index);
    Json descriptions = Json::object();
    Json units = Json::object();
    for (std::size_t index : indices) {
        const std::string key = std::to_string(index);
        const std::string text =
            cut(core::clean_posted_text(form.get("pdf_description_" + key).value_or("")),
                DESCRIPTION_LIMIT);
        // Blank text stores no key, which is how a position returns to its automatic description.
        if (!text.empty()) descriptions[key] = text;
        const std::string unit = cut(
            core::clean_posted_text(form.get("pdf_quantity_unit_" + key).value_or("")), UNIT_LIMIT);
        if (!unit.empty()) units[key] = unit;
    }
    // Both maps are stored even when empty, and replace the earlier ones whole: an index that was
    // not posted loses its override. An empty description map also keeps the quote's descriptions
    // from being inherited, since the editor takes an own map first.
    details["pdf_description_overrides"] = std::move(descriptions);
    details["pdf_quantity_unit_overrides"] = std::move(units);
    return details;
}

template <class R>
Response save_panel(RequestContext& ctx, std::string_view type, std::string_view path,
                    calculation::HistoryDocument (*as_history)(const R&)) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    // Dereferenced directly, so the route has to supply document_id as an integer.
    const core::RecordId id = *ctx.params.integer("document_id");
    auto document = core::load_owned_for_update<R>(db, user.id, id);
    if (!document) throw HttpError(404, "Dokument nicht gefunden");
    // Must come before the details are changed, because as_history points at this very record and
    // the snapshot is meant to show the state before the edit.
    calculation::create_document_history_snapshot(
        db, user, "Vor PDF-Beschreibung bearbeiten: " + document->number, type,
        as_history(*document), "manual", document->id);
    document->details = panel_details(document->details, ctx.request.form);
    core::save_record(db, *document);
    // The type has to be the same text the cache keys were built with, as the key prefix begins
    // with it.
    cache::pdf_bytes_cache().clear_document(type, user.id, document->id);
    db.commit();
    return Response::redirect(std::string(path) + std::to_string(document->id) + "#pdf-components");
}

Response update_pdf_component_display(RequestContext& ctx) {
    const std::string& type = ctx.params.text("document_type");
    // The record type is named explicitly because a lambda gives the compiler nothing to deduce it
    // from. The lambdas capture nothing, which lets them convert to the plain function pointer.
    if (type == "quote")
        return save_panel<core::Quote>(ctx, type, "/quotes/", [](const core::Quote& q) {
            return calculation::HistoryDocument{.quote = &q};
        });
    if (type == "invoice")
        return save_panel<core::Invoice>(ctx, type, "/invoices/", [](const core::Invoice& i) {
            return calculation::HistoryDocument{.invoice = &i};
        });
    if (type == "work_order")
        return save_panel<core::WorkOrder>(
            ctx, type, "/work-orders/", [](const core::WorkOrder& w) {
                return calculation::HistoryDocument{.work_order = &w};
            });
    if (type == "delivery_note")
        return save_panel<core::DeliveryNote>(
            ctx, type, "/delivery-notes/", [](const core::DeliveryNote& d) {
                return calculation::HistoryDocument{.delivery_note = &d};
            });
    throw HttpError(404, "Dokumentart nicht gefunden");
}

}  // namespace

void bind_pdf_component_routes(core::RouteBindings& bindings) {
    bindings.bind("update_pdf_component_display", {update_pdf_component_display});
}

}  // namespace zelmo::rendering::editor
