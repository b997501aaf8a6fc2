/*
 * Answers the global search page and the CSV downloads of quotes, work orders and invoices for the
 * current user. The search first finds the matches of all four lists, makes one page window from
 * the longest, and only then reads the records inside that window and turns them into JSON rows
 * for the template. The downloads use neither query nor page: they load all of the user's
 * documents of one kind and hand them to the row builders of list_exports. bind_search_routes
 * connects the handlers to their route names and sets the parameter defaults.
 */
#include "app/sales/search/search_routes.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"
#include "app/sales/customers/customer_forms.h"
#include "app/sales/customers/customer_queries.h"
#include "app/sales/invoices/payment_status.h"
#include "app/sales/search/customer_search_index.h"
#include "app/sales/search/document_search_index.h"
#include "app/sales/search/list_exports.h"
#include "app/sales/search/search_queries.h"
#include "app/sales/search/search_values.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

// The base comes without a closing slash: "/quotes" and 12 give "/quotes/12".
std::string url_of(std::string_view base, core::RecordId id) {
    return std::string(base) + "/" + std::to_string(id);
}

json customer_row(const core::Customer& customer) {
    return {{"name", customer.name},
            {"email", customer.email},
            {"phone", customer.phone},
            {"url", url_of("/customers", customer.id)}};
}

// A document row may use only fields whose columns are in the list given to page_rows. The
// currency is such a column although the row has no key for it, because the text of the total
// needs it.
json quote_row(const core::Quote& quote) {
    return {{"number", quote.number},
            {"customer", quote.customer},
            {"title", quote.title},
            {"status", quote.status},
            {"total", core::format_money(quote.total, quote.currency)},
            {"url", url_of("/quotes", quote.id)}};
}

json work_order_row(const core::WorkOrder& order) {
    return {{"number", order.number},
            {"customer", order.customer},
            {"title", order.title},
            {"status", order.status},
            {"url", url_of("/work-orders", order.id)}};
}

json delivery_row(const core::DeliveryNote& note) {
    return {{"number", note.number},
            {"customer", note.customer},
            {"title", note.title},
            {"url", url_of("/delivery-notes", note.id)}};
}

// One page of a list: the items [first, last) of the longest list's page window; a
// shorter list shows what it has of that slice.
struct ListSlice {
    std::size_t first = 0;
    std::size_t last = 0;
};

// The page's rows of a list, with its flag, count and the range shown.
void add_list(json& view, const std::string& key, json rows, std::size_t total) {
    // `total` counts all matches, `rows` holds this page's only. A list of 40 quotes on the second
    // page has has_quotes true and quotes_count 40, but has_quotes_on_page false, so the two flags
    // are not interchangeable.
    view["has_" + key] = total > 0;
    view[key + "_count"] = total;
    // Has to be read before `rows` is moved into the view below.
    view["has_" + key + "_on_page"] = !rows.empty();
    view[key] = std::move(rows);
}

// What the rows of each list show.
constexpr std::array<std::string_view, 6> QUOTE_ROW_COLUMNS{
    "number",           "customer_encrypted", "title_encrypted",
    "status_encrypted", "total_encrypted",    "currency_encrypted"};
constexpr std::array<std::string_view, 4> WORK_ORDER_ROW_COLUMNS{
    "number", "customer_encrypted", "title_encrypted", "status_encrypted"};
constexpr std::array<std::string_view, 3> DELIVERY_ROW_COLUMNS{"number", "customer_encrypted",
                                                               "title_encrypted"};

// The page's rows of a list of matches: only those documents are read.
template <class R, class Row>
json page_rows(core::DbSession& db, core::RecordId owner, const std::vector<core::RecordId>& ids,
               ListSlice slice, std::span<const std::string_view> columns, Row row) {
    json rows = json::array();
    // For the slice 100 to 200, a list of 130 matches shows its entries 100 to 129. In a list of
    // 40 the end becomes 40, which lies before the start, so it shows nothing.
    const std::size_t last = std::min(slice.last, ids.size());
    // Both numbers are unsigned, so without this check the difference below would wrap round to a
    // huge length for a list that ends before the slice.
    if (slice.first >= last) return rows;
    const std::span<const core::RecordId> shown =
        std::span<const core::RecordId>(ids).subspan(slice.first, last - slice.first);
    for (const auto& record : owner_documents_by_ids<R>(db, owner, shown, columns))
        rows.push_back(row(record));
    return rows;
}

// The matching customers: their number and the page's records. Without a query only the
// page's customers are read; with one, the kept match keys give the ids.
struct CustomerMatches {
    // Holds in both cases, with and without a query, so paging relies on it and not on the size of
    // `ids`.
    std::size_t total = 0;
    std::vector<core::RecordId> ids;  // all matches, newest first (with a query only)
};

CustomerMatches customer_matches_of(core::DbSession& db, const core::User& user,
                                    const std::string& q) {
    // A query of nothing but whitespace counts as none. The customers are then only counted, and
    // `ids` stays empty as the sign for customers_on_page to page through the active customers
    // directly.
    if (core::strip_whitespace(q).empty())
        return {static_cast<std::size_t>(count_active_customers(db, user.id)), {}};
    CustomerMatches found;
    found.ids = matching_customer_ids(db, user.id, q);
    found.total = found.ids.size();
    return found;
}

std::vector<core::Customer> customers_on_page(core::DbSession& db, const core::User& user,
                                              const CustomerMatches& found, ListSlice slice) {
    const std::size_t last = std::min(slice.last, found.total);
    if (slice.first >= last) return {};
    // Empty ids can only mean that there was no query: a query without matches has a total of 0
    // and has already returned above.
    if (found.ids.empty())
        return active_customers_page(db, user.id, slice.first, last - slice.first);
    const std::span<const core::RecordId> ids(found.ids);
    // The slice lies within `ids`, because with a query the total is their number and `last` is
    // capped by it.
    return active_customers_by_ids(db, user.id, ids.subspan(slice.first, last - slice.first));
}

// Each list is paged by 100 as the customer list is; one page number serves the four
// lists, and one paging bar, made for the longest, follows them.
core::Response global_search(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const std::string& q = ctx.params.text("q");
    const std::int64_t page = ctx.params.integer("page").value_or(1);
    const CustomerMatches customers = customer_matches_of(db, user, q);
    const auto quotes = matching_document_ids<core::Quote>(db, user.id, q);
    const auto orders = matching_document_ids<core::WorkOrder>(db, user.id, q);
    const auto notes = matching_document_ids<core::DeliveryNote>(db, user.id, q);

    // The longest list sets the number of pages. Totals of 230, 40, 0 and 5 make three pages of
    // 100; a window made from a shorter list would leave the later customers out of reach.
    const std::size_t longest =
        std::max({customers.total, quotes.size(), orders.size(), notes.size()});
    const core::PageWindow window = core::page_window(longest, page);
    const ListSlice slice{window.first, window.last};
    // The customers do not go through page_rows, since without a query there are no ids to slice
    // and the page comes straight from the customer table.
    json customer_page = json::array();
    for (const auto& customer : customers_on_page(db, user, customers, slice))
        customer_page.push_back(customer_row(customer));

    json view = {{"page_title", "Suche"}, {"user", core::user_view(user)}, {"q", q}};
    add_list(view, "customers", std::move(customer_page), customers.total);
    add_list(view, "quotes",
             page_rows<core::Quote>(db, user.id, quotes, slice, QUOTE_ROW_COLUMNS, quote_row),
             quotes.size());
    add_list(view, "work_orders",
             page_rows<core::WorkOrder>(db, user.id, orders, slice, WORK_ORDER_ROW_COLUMNS,
                                        work_order_row),
             orders.size());
    add_list(view, "delivery_notes",
             page_rows<core::DeliveryNote>(db, user.id, notes, slice, DELIVERY_ROW_COLUMNS,
                                           delivery_row),
             notes.size());
    // The paging bar shows only when there is more than one page.
    json pagination = core::pagination_context(longest, page, ctx.request, "/search");
    // A context without total_pages counts as a single page and so brings no bar.
    if (pagination.value("total_pages", 1) > 1) view["pagination"] = std::move(pagination);
    return core::page_response(ctx, "search.html", view);
}

core::Response export_quotes_csv(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    return core::csv_download_response(
        "zelmo-auftrag-offerten.csv", QUOTE_CSV_HEADINGS,
        quote_csv_rows(newest_owner_documents<core::Quote>(core::request_db(ctx), user.id)));
}

core::Response export_work_orders_csv(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    return core::csv_download_response("zelmo-auftrag-auftraege.csv", WORK_ORDER_CSV_HEADINGS,
                                       work_order_csv_rows(newest_owner_documents<core::WorkOrder>(
                                           core::request_db(ctx), user.id)));
}

core::Response export_invoices_csv(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    // Not const, because the loop below changes the records in memory before they are written out.
    std::vector<core::Invoice> invoices = newest_owner_documents<core::Invoice>(db, user.id);
    // The status the invoice pages show, computed for the file only (nothing is stored).
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    // Has to run before invoice_csv_rows, which copies the status into its cells. The settings are
    // read once, outside the loop, and serve all invoices.
    for (core::Invoice& invoice : invoices) sync_invoice_payment_status(invoice, settings);
    return core::csv_download_response("zelmo-auftrag-rechnungen.csv", INVOICE_CSV_HEADINGS,
                                       invoice_csv_rows(invoices));
}

}  // namespace

void bind_search_routes(core::RouteBindings& bindings) {
    // The names have to match those global_search asks for. A request without parameters gets an
    // empty query and page 1, and so shows the first page of all active customers.
    bindings.bind("global_search", {global_search,
                                    {core::query_param("q", core::ParamType::text, ""),
                                     core::query_param("page", core::ParamType::integer, "1")}});
    // The downloads declare no parameters, so a search typed on the page does not narrow the file.
    bindings.bind("export_quotes_csv", {export_quotes_csv});
    bindings.bind("export_work_orders_csv", {export_work_orders_csv});
    bindings.bind("export_invoices_csv", {export_invoices_csv});
}

}  // namespace zelmo::sales
