#include "app/sales/search/search_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/values/formatters.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"
#include "app/sales/customers/customer_forms.h"
#include "app/sales/invoices/payment_status.h"
#include "app/sales/search/list_exports.h"
#include "app/sales/search/search_queries.h"
#include "app/sales/search/search_values.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

std::string url_of(std::string_view base, core::RecordId id) {
    return std::string(base) + "/" + std::to_string(id);
}

json customer_row(const core::Customer& customer) {
    return {{"name", customer.name},
            {"email", customer.email},
            {"phone", customer.phone},
            {"url", url_of("/customers", customer.id)}};
}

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

// The matching records as page rows, with their flag and count.
template <class R, class Match, class Row>
void add_matches(json& view, const std::string& key, const std::vector<R>& records,
                 const std::string& query, Match matches, Row row) {
    json rows = json::array();
    for (const auto& record : records) {
        if (matches(query, record)) rows.push_back(row(record));
    }
    view["has_" + key] = !rows.empty();
    view[key + "_count"] = rows.size();
    view[key] = std::move(rows);
}

core::Response global_search(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const std::string& q = ctx.params.text("q");
    json view = {{"page_title", "Suche"}, {"user", core::user_view(user)}, {"q", q}};
    add_matches(view, "customers", customer_rows(db, user), q, customer_matches, customer_row);
    add_matches(view, "quotes", newest_owner_documents<core::Quote>(db, user.id), q, quote_matches,
                quote_row);
    add_matches(view, "work_orders", newest_owner_documents<core::WorkOrder>(db, user.id), q,
                work_order_matches, work_order_row);
    add_matches(view, "delivery_notes", newest_owner_documents<core::DeliveryNote>(db, user.id), q,
                delivery_matches, delivery_row);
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
    std::vector<core::Invoice> invoices = newest_owner_documents<core::Invoice>(db, user.id);
    // The status the invoice pages show, computed for the file only (nothing is stored).
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    for (core::Invoice& invoice : invoices) sync_invoice_payment_status(invoice, settings);
    return core::csv_download_response("zelmo-auftrag-rechnungen.csv", INVOICE_CSV_HEADINGS,
                                       invoice_csv_rows(invoices));
}

}  // namespace

void bind_search_routes(core::RouteBindings& bindings) {
    bindings.bind("global_search",
                  {global_search, {core::query_param("q", core::ParamType::text, "")}});
    bindings.bind("export_quotes_csv", {export_quotes_csv});
    bindings.bind("export_work_orders_csv", {export_work_orders_csv});
    bindings.bind("export_invoices_csv", {export_invoices_csv});
}

}  // namespace zelmo::sales
