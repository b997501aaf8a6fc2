/*
 * Serves the sales user's quote pages and form posts: the list with its search, the detail page,
 * creating, re-pricing, editing and deleting. Each handler takes the signed-in user and the
 * request's database session from the context and looks quotes up by owner, so another user's
 * quote is treated like a missing one. Reading handlers turn records into a JSON view for a
 * template, while writing handlers end in a redirect. Edits and deletion share one order: load the
 * quote locked, write a history entry of its old state, change it, then commit once, so that entry
 * and change are stored together. bind_quote_routes at the end ties the handlers to their route
 * names.
 */
#include "app/sales/quotes/quote_routes.h"
#include "app/core/general/json_lookup.h"
#include "app/sales/document_panel.h"

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/time_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/posted_fields.h"
#include "app/core/web/templates.h"
#include "app/sales/customers/customer_forms.h"
#include "app/sales/follow_up_documents.h"
#include "app/sales/invoices/invoice_queries.h"
#include "app/sales/invoices/payment_status.h"
#include "app/sales/quotes/quote_creation.h"
#include "app/sales/quotes/quote_pdf_cache.h"
#include "app/sales/quotes/quote_queries.h"
#include "app/sales/quotes/quote_repricing.h"
#include "app/sales/search/document_search_index.h"
#include "app/sales/search/search_values.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;
using core::HttpError;
using core::RequestContext;
using core::Response;

// One text for a malformed id, an unknown id and another user's quote, so the answer does not tell
// whether a quote with that id exists.
const std::string QUOTE_NOT_FOUND = "Offerte nicht gefunden";

// The one place that builds a quote's address; the list rows, the detail view and the redirects
// after a post all use it.
std::string quote_url(core::RecordId id) { return "/quotes/" + std::to_string(id); }

// Loads without a lock, so it suits handlers that only show or forward the quote. One that saves
// it needs owned_quote_for_update_or_404 instead. Both throw rather than return an empty value, so
// callers use the result without a check.
core::Quote owned_quote_or_404(RequestContext& ctx, const core::User& user) {
    const auto id = ctx.params.integer("quote_id");
    if (!id) throw HttpError(404, QUOTE_NOT_FOUND);
    auto quote = find_owned_quote(core::request_db(ctx), user, *id);
    if (!quote) throw HttpError(404, QUOTE_NOT_FOUND);
    // Moves the record out of the optional; returning *quote alone would copy it with its whole
    // items and details JSON.
    return std::move(*quote);
}

// The quote a handler changes, locked until the commit.
core::Quote owned_quote_for_update_or_404(RequestContext& ctx, const core::User& user) {
    const auto id = ctx.params.integer("quote_id");
    if (!id) throw HttpError(404, QUOTE_NOT_FOUND);
    // The lock has to be taken with this first read. Two posts to the same quote would otherwise
    // both start from the same stored details, and the later save could undo the earlier one.
    auto quote = core::load_owned_for_update<core::Quote>(core::request_db(ctx), user.id, *id);
    if (!quote) throw HttpError(404, QUOTE_NOT_FOUND);
    return std::move(*quote);
}

// A stored number in an edit field: 2 rather than 2.0, every place kept.
std::string field_text(const json& value) {
    return core::quantity_field_text(core::safe_number(value, 0.0));
}

// Takes the quote as it is in memory at the call, so callers run it before their first change to
// the record. It does not commit: the entry becomes permanent with the caller's own commit,
// together with the change it precedes.
void history_entry(core::DbSession& db, const core::User& user, const std::string& label,
                   const core::Quote& quote, bool include_relations = false) {
    calculation::create_document_history_snapshot(db, user, label, "quote", {.quote = &quote},
                                                  "manual", quote.id, include_relations);
}

// Member by member: a braced list builds each member as an array of two first and then
// turns the lists into an object, which made the rows a fifth of the list's CPU.
json quote_list_row(const core::Quote& quote, std::string subject) {
    // The value must already be an object here: get_ref on a null value throws a type error.
    json row = json::object();
    auto& members = row.get_ref<json::object_t&>();
    // One slot for each of the nine members below; raise it when adding one. emplace_back goes
    // straight to the underlying vector and does not look for an existing key, so a name added
    // twice would stay in the row twice.
    members.reserve(9);
    members.emplace_back("id", quote.id);
    members.emplace_back("url", quote_url(quote.id));
    members.emplace_back("number", quote.number);
    members.emplace_back("customer", quote.customer);
    members.emplace_back("title", quote.title);
    members.emplace_back("status", quote.status);
    members.emplace_back("subject", std::move(subject));
    members.emplace_back("total", core::format_money(quote.total, quote.currency));
    members.emplace_back("created_at", core::created_date_text(quote.created_at));
    return row;
}

// Only the page's quotes are read: a search finds its matches through the kept match keys.
Response quotes(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const std::string& q = ctx.params.text("q");
    const std::int64_t page = ctx.params.integer("page").value_or(1);
    // Only decides which branch runs: a query of blanks alone shows the plain list, while the
    // search box still gets the text back as typed.
    const bool searching = !core::strip_whitespace(q).empty();
    json view = {{"page_title", "Offerten"},
                 {"user", core::user_view(user)},
                 {"q", q},
                 {"has_query", searching}};
    json rows = json::array();
    json pagination = json::object();
    if (searching) {
        // The ids of all matches are needed for the page count, but only those in the window are
        // loaded as quotes: a window from 50 to 75 reads 25 records, however many matched. The
        // vector must outlive the call below, because the span only points into it.
        const std::vector<core::RecordId> ids = matching_document_ids<core::Quote>(db, user.id, q);
        pagination = core::pagination_context(ids.size(), page, ctx.request, "/quotes");
        const core::PageWindow window = core::page_window(ids.size(), page);
        for (auto& entry : owner_quotes_with_ids(db, user,
                                                 std::span<const core::RecordId>(ids).subspan(
                                                     window.first, window.last - window.first)))
            rows.push_back(quote_list_row(entry.quote, std::move(entry.subject)));
    } else {
        // Without a query the count comes from the database and the window becomes an offset and a
        // length, so no list of ids is built.
        const auto total = static_cast<std::size_t>(count_owner_quotes(db, user));
        pagination = core::pagination_context(total, page, ctx.request, "/quotes");
        const core::PageWindow window = core::page_window(total, page);
        for (auto& entry : owner_quotes_page(db, user, window.first, window.last - window.first))
            rows.push_back(quote_list_row(entry.quote, std::move(entry.subject)));
    }
    // The paging bar shows only when there is more than one page.
    if (pagination.value("total_pages", 1) > 1) view["pagination"] = std::move(pagination);
    // Has to be read before the rows are moved into the view on the next line.
    view["has_quotes"] = !rows.empty();
    view["quotes"] = std::move(rows);
    return core::page_response(ctx, "quotes.html", view);
}

// The index is the row's place in quote.items, not its place among the rows shown. If the only
// article row is items[3], its field is item_quantity_3, and apply_item_quantities finds the row
// again by that number. The row must be an object, since value() throws on anything else;
// quote_quantity_items checks this. An adjustment counts as present only when it has a label,
// whatever its amount.
json item_view(std::size_t index, const json& row, const std::string& currency) {
    const std::string label = core::member_text(row, "adjustment_label");
    return {
        {"index", index},
        {"item", row},
        {"field", "item_quantity_" + std::to_string(index)},
        {"name", core::member_text(row, "name")},
        {"unit_label", core::member_text(row, "unit_label")},
        {"quantity", field_text(row.value("quantity", json(0)))},
        {"unit_price",
         core::format_unit_price(core::safe_number(row.value("unit_price", json(0))), currency)},
        {"line_total",
         core::format_money(core::safe_number(row.value("line_total", json(0))), currency)},
        {"has_adjustment", !label.empty()},
        {"adjustment_label", label},
        {"adjustment_amount",
         core::format_money(core::safe_number(row.value("adjustment_amount", json(0))), currency)}};
}

json customer_choices(const std::vector<core::Customer>& customers) {
    // Starts as an array so that no customers gives the template an empty list rather than null.
    json rows = json::array();
    for (const auto& customer : customers) rows.push_back(customer_choice(customer));
    return rows;
}

json preset_options(const std::vector<core::DocumentPreset>& presets) {
    json rows = json::array();
    for (const auto& preset : presets)
        rows.push_back({{"id", preset.id}, {"name", preset.name}, {"options", preset.options}});
    return rows;
}

// The article rows whose quantities the page lets the user change, with their places.
json quote_quantity_items(const core::Quote& quote) {
    json quantity_items = json::array();
    if (quote.items.is_array())
        for (std::size_t i = 0; i < quote.items.size(); ++i) {
            const json& row = quote.items[i];
            // The null default makes a row without item_kind simply fail the comparison. Asking
            // for a JSON value rather than a string also keeps a kind of another type from
            // throwing.
            if (row.is_object() && row.value("item_kind", json()) == "article")
                quantity_items.push_back(item_view(i, row, quote.currency));
        }
    return quantity_items;
}

// The quote's own fields as the page shows and edits them.
json quote_fields_view(const core::Quote& quote, const json& details) {
    const json position = details.value("quantity_position", json::object());
    const std::string tax_mode = core::member_text(details, "tax_mode");
    return {{"id", quote.id},
            {"number", quote.number},
            {"customer", quote.customer},
            {"customer_id", quote.customer_id ? json(*quote.customer_id) : json()},
            {"title", quote.title},
            {"status", quote.status},
            {"currency", quote.currency},
            {"quantity", core::format_quantity(quote.quantity)},
            {"total", core::format_money(quote.total, quote.currency)},
            {"created_at", core::created_date_text(quote.created_at)},
            {"details", details},
            {"valid_until_text", german_date_of_text(core::member_text(details, "valid_until"))},
            {"tax_rate", field_text(details.value("tax_rate", json(0)))},
            {"is_not_vat", tax_mode == "not_vat"},
            {"quantity_position_value",
             field_text(position.is_object() ? position.value("value", json(0))
                                             : json(quote.quantity))},
            {"quantity_position_unit",
             position.is_object() ? core::member_text(position, "unit") : std::string("Stück")},
            {"url", quote_url(quote.id)}};
}

Response quote_detail(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    const core::Quote quote = owned_quote_or_404(ctx, user);
    core::DbSession& db = core::request_db(ctx);
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    // Details that are not an object are replaced by an empty one, because the value() lookups
    // here and in quote_fields_view throw on other types.
    const json details = quote.details.is_object() ? quote.details : json::object();
    json quantity_items = quote_quantity_items(quote);
    json quote_view = quote_fields_view(quote, details);
    const std::string global_label = core::member_text(details, "global_adjustment_label");
    // The entries of a braced list are evaluated from top to bottom, so has_quantity_items is read
    // before quantity_items is moved away. Swapping the two would make the flag false even with
    // rows. A quote without a stored calculation_subtotal shows its total there.
    json view = {
        {"page_title", "Offerte " + quote.number},
        {"user", core::user_view(user)},
        {"quote", std::move(quote_view)},
        {"has_quantity_items", !quantity_items.empty()},
        {"quote_quantity_items", std::move(quantity_items)},
        {"subtotal", core::format_money(core::safe_number(details.value("calculation_subtotal",
                                                                        json(quote.total))),
                                        quote.currency)},
        {"has_global_adjustment", !global_label.empty()},
        {"global_adjustment_label", global_label},
        {"global_adjustment_amount",
         core::format_money(core::safe_number(details.value("global_adjustment_amount", json(0))),
                            quote.currency)},
        {"document_options", core::document_options_for_type(settings.document_options, "quote")},
        {"customers", customer_choices(recent_customer_rows(db, user))},
        {"customer_picker_id", quote.customer_id ? std::to_string(*quote.customer_id) : ""},
        {"document_presets", preset_options(active_document_presets(db, user))}};
    // A quote has at most one work order: once there is one, the page leads to it.
    if (const auto order = work_order_for_quote(db, user.id, quote.id)) {
        view["has_work_order"] = true;
        view["work_order"] = {{"url", kind_url(WORK_ORDER_KIND, order->id)},
                              {"number", order->number}};
    } else {
        view["has_work_order"] = false;
    }
    add_document_panel(view, db, user, "quote", quote.id, "Offerte", quote.items, details);
    return core::page_response(ctx, "quote_detail.html", view);
}

// The form is read here and nowhere below; a quote to re-price that is not the user's
// answers 404 before anything else the form holds is refused.
Response create_quote(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::FormData& form = ctx.request.form;
    // Its own commit on first use must not carry a history entry without its change.
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    std::optional<core::Quote> recalculated =
        quote_to_recalculate(db, user, posted_recalculate_quote_id(form));
    const PostedQuote posted = read_posted_quote(db, user, form, settings);
    const core::RecordId id =
        store_posted_quote(db, user, posted, settings, std::move(recalculated));
    // Redirecting after the post means that reloading the page fetches the quote instead of
    // sending the form again.
    return Response::redirect(quote_url(id));
}

// Changes nothing itself: it checks that the quote belongs to the user and hands its id to the
// calculation page. The id comes back in a later post, where create_quote checks it again through
// quote_to_recalculate.
Response recalculate_quote(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    const core::Quote quote = owned_quote_or_404(ctx, user);
    return Response::redirect("/calculate?recalculate_quote_id=" + std::to_string(quote.id) +
                              "&reset_selection=1");
}

Response update_quote_item_quantities(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::Quote quote = owned_quote_for_update_or_404(ctx, user);
    core::DbSession& db = core::request_db(ctx);
    const core::FormData& form = ctx.request.form;
    // Must come before apply_item_quantities, which changes this same object; afterwards the entry
    // would hold the new quantities. If re-pricing throws, the commit below is not reached.
    history_entry(db, user, "Vor Produktauflagen ändern: " + quote.number, quote);
    // The callback gives apply_item_quantities the session and user it does not know itself. It
    // holds references to locals of this handler, so it must not be kept beyond the call.
    apply_item_quantities(quote, form, [&](const json& row, double quantity) {
        return recalculate_quote_item_quantity(db, user, row, quantity, quote.currency);
    });
    core::save_record(db, quote);
    clear_document_pdf_cache("quote", user.id, quote.id);
    db.commit();
    return Response::redirect(quote_url(quote.id) + "#pdf-preview");
}

Response update_quote_details(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::Quote quote = owned_quote_for_update_or_404(ctx, user);
    core::DbSession& db = core::request_db(ctx);
    const core::FormData& form = ctx.request.form;
    // Its own commit on first use must not carry the history entry without its change.
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    history_entry(db, user, "Vor Offerte bearbeiten: " + quote.number, quote);

    if (auto customer = ensure_customer_from_form(db, user, form)) {
        // A new record is stored first, so that the link holds its id.
        core::save_record(db, *customer);
        // Set only when the form yields a customer; otherwise the quote keeps the link it had.
        quote.customer_id = customer->id;
    }
    // Presence counts, not content: a form without the field leaves the stored text alone, while a
    // field posted blank still replaces it.
    if (form.contains("customer")) quote.customer = core::form_text(form, "customer");
    if (form.contains("title")) quote.title = core::form_text(form, "title");

    json details = quote.details.is_object() ? quote.details : json::object();
    // Merges key by key: what the form delivers overwrites, and other keys such as the calculation
    // subtotal stay. Assigning the form's details instead would lose them.
    details.update(quote_details_from_form(form, settings));
    if (const auto value = form.get("quantity_position_value")) {
        // A missing number falls back to the stored quantity and a negative one is raised to 0:
        // with 500 stored, no value gives 500 and -5 gives 0. Without the field in the form, this
        // whole block is skipped.
        const double quantity = std::max(
            0.0,
            core::typed_number(*value, core::NumberField{"Die Auflage"}).value_or(quote.quantity));
        std::string unit = core::form_text(form, "quantity_position_unit");
        if (unit.empty()) unit = "Stück";
        quote.quantity = quantity;
        // Written together with quote.quantity so that the column and the details name the same
        // number. Rows and total are not priced anew here; that happens in
        // update_quote_item_quantities.
        details["quantity_position"] = {
            {"label", "Auflage"}, {"value", quantity}, {"unit", unit}, {"source", "Offerte"}};
    }
    quote.details = std::move(details);
    save_document_preset_from_form(db, user, form, settings);
    core::save_record(db, quote);
    db.commit();
    return Response::redirect(quote_url(quote.id));
}

// Unlike the other handlers it does not answer 404: a malformed id, another user's quote or one
// already deleted just leads back to the list, so a repeated click does no more than the first.
Response delete_quote(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    const auto id = ctx.params.integer("quote_id");
    core::DbSession& db = core::request_db(ctx);
    if (const auto quote =
            id ? core::load_owned_for_update<core::Quote>(db, user.id, *id) : std::nullopt) {
        // The order matters: the entry includes the relations and so must be written while they
        // still exist, and the links are cleared before the record they refer to is deleted.
        history_entry(db, user, "Vor Offerte löschen: " + quote->number, *quote, true);
        clear_quote_links(db, user, quote->id);
        core::delete_record<core::Quote>(db, quote->id);
        db.commit();
    }
    return Response::redirect("/quotes");
}

}  // namespace

namespace {

// The quote form's own texts. The calculation fields beside them have their own
// cuts, so the form as a whole has no general cap.
std::vector<core::TextCap> quote_form_caps() {
    // Begins with the customer's caps because the quote form carries customer fields too, which
    // update_quote_details passes to ensure_customer_from_form.
    std::vector<core::TextCap> caps = customer_text_caps();
    caps.push_back({"preset_name", core::NAME_MAX_CHARS, "Vorlagenname"});
    caps.push_back({"valid_until", core::NAME_MAX_CHARS, "Gültig bis"});
    // Only the first element spells out std::pair; it fixes the list's element type, and the plain
    // braces after it are converted to that type.
    for (const auto& [field, label] : {std::pair{"title", "Titel"},
                                       {"subject", "Betreff"},
                                       {"payment_terms", "Zahlungsbedingungen"},
                                       {"delivery_terms", "Lieferbedingungen"},
                                       {"included_text", "Inbegriffen"},
                                       {"excluded_text", "Nicht inbegriffen"},
                                       {"customer_requirements", "Kundenanforderungen"},
                                       {"terms_text", "Bedingungen"},
                                       {"acceptance_text", "Annahme"}})
        caps.push_back({field, core::LONG_TEXT_MAX_CHARS, label});
    return caps;
}

}  // namespace

// Both forms with quote texts get the same caps, so a field added to the form needs its cap only
// in quote_form_caps. The general limit is switched off for create_quote alone, whose post also
// carries the calculation fields; update_quote_details keeps the default.
void bind_quote_routes(core::RouteBindings& bindings) {
    bindings.bind(
        "create_quote",
        {.handler = create_quote, .text_caps = quote_form_caps(), .form_text_max_chars = 0});
    // The declared defaults let the list open without a query string: an empty q takes the branch
    // without search, and page starts at 1.
    bindings.bind("quotes", {quotes,
                             {core::query_param("q", core::ParamType::text, ""),
                              core::query_param("page", core::ParamType::integer, "1")}});
    bindings.bind("quote_detail", {quote_detail});
    bindings.bind("recalculate_quote", {recalculate_quote});
    bindings.bind("update_quote_item_quantities", {update_quote_item_quantities});
    bindings.bind("update_quote_details",
                  {.handler = update_quote_details, .text_caps = quote_form_caps()});
    bindings.bind("delete_quote", {delete_quote});
}

}  // namespace zelmo::sales
