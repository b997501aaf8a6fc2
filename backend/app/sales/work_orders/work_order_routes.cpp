#include "app/sales/work_orders/work_order_routes.h"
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
#include "app/sales/follow_up_documents.h"
#include "app/sales/invoices/invoice_queries.h"
#include "app/sales/invoices/invoice_views.h"
#include "app/sales/numbering/document_numbers.h"
#include "app/sales/work_orders/work_order_records.h"

namespace zelmo::sales {

namespace {

using Json = nlohmann::ordered_json;
using core::HttpError;
using core::RequestContext;
using core::Response;

std::string order_url(core::RecordId id) { return kind_url(WORK_ORDER_KIND, id); }

core::WorkOrder load_order(core::DbSession& db, const core::User& user, core::RecordId id) {
    return load_document<core::WorkOrder>(db, user, WORK_ORDER_KIND, id);
}

// The work order a handler changes, locked until the commit.
core::WorkOrder load_order_for_update(core::DbSession& db, const core::User& user,
                                      core::RecordId id) {
    return load_document_for_update<core::WorkOrder>(db, user, WORK_ORDER_KIND, id);
}

bool order_matches(const std::string& q, const core::WorkOrder& order) {
    return core::text_matches(
        q, {order.number, order.customer, order.title, order.status,
            detail_text(order.details, "quote_number"), detail_text(order.details, "subject")});
}

std::string order_currency(const core::WorkOrder& order) {
    std::string currency = detail_text(order.details, "currency");
    return currency.empty() ? "CHF" : currency;
}

double order_total(const core::WorkOrder& order) {
    if (!order.details.is_object() || !order.details.contains("total")) return 0;
    return core::safe_number(order.details["total"], 0.0);
}

// The stored print run in the edit field: 2501 rather than 2501.0, every place kept so that
// saving the form unchanged keeps the value; a text that is no number as it stands.
std::string quantity_field_value(const Json& quantity_position) {
    const auto it = quantity_position.find("value");
    if (it == quantity_position.end() || it->is_null()) return "";
    if (it->is_number()) return core::quantity_field_text(it->get<double>());
    return core::value_text(*it);
}

// A quote has at most one work order: the existing one is where the creation leads.
std::optional<core::RecordId> existing_work_order(core::DbSession& db, const core::User& user,
                                                  const core::Quote& quote) {
    if (auto existing = work_order_for_quote(db, user.id, quote.id)) return existing->id;
    return std::nullopt;
}

Response create_work_order(RequestContext& ctx) {
    static const Conversion<core::WorkOrder, core::Quote> conversion{
        .source = QUOTE_KIND,
        .target = WORK_ORDER_KIND,
        .history_label = "Vor Zavovez aus Offerte erstellen: ",
        .history_area = "work_orders",
        .number_prefix = "AUF",
        .make = work_order_from_quote,
        .source_status = std::string(core::status_text(core::QuoteStatus::work_order_created)),
        .existing = existing_work_order};
    return create_from_source(ctx, conversion);
}

Response work_orders_page(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const std::string& q = ctx.params.text("q");
    Json view = {{"page_title", "Aufträge"}, {"user", core::user_view(user)}, {"q", q}};
    Json rows = Json::array();
    for (const core::WorkOrder& order :
         document_list_page<core::WorkOrder>(ctx, db, user, WORK_ORDER_KIND, order_matches, view)) {
        rows.push_back({{"id", order.id},
                        {"number", order.number},
                        {"customer", order.customer},
                        {"title", order.title},
                        {"status", order.status},
                        {"quote_number", detail_text(order.details, "quote_number")},
                        {"total", core::format_money(order_total(order), order_currency(order))},
                        {"created_at", created_date_text(order.created_at)},
                        {"url", order_url(order.id)}});
    }
    view["has_work_orders"] = !rows.empty();
    view["work_orders"] = std::move(rows);
    return core::page_response(ctx, "work_orders.html", view);
}

Response work_order_detail(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::WorkOrder order = load_order(db, user, path_id(ctx, "order_id"));
    const Json& details = order.details;
    const std::string currency = order_currency(order);
    Json quantity = details.is_object() && details.contains("quantity_position") &&
                            details["quantity_position"].is_object()
                        ? details["quantity_position"]
                        : Json::object();
    const std::string base = order_url(order.id);
    Json view = {{"page_title", "Zavovez " + order.number},
                 {"user", core::user_view(user)},
                 {"order",
                  {{"id", order.id},
                   {"number", order.number},
                   {"customer", order.customer},
                   {"title", order.title},
                   {"status", order.status},
                   {"quote_number", detail_text(details, "quote_number")},
                   {"has_quote_number", !detail_text(details, "quote_number").empty()},
                   {"subject", core::display_text(detail_text(details, "subject"))},
                   {"total_text", core::format_money(order_total(order), currency)},
                   {"internal_notes", detail_text(details, "internal_notes")},
                   {"start_date", detail_text(details, "start_date")},
                   {"due_date", detail_text(details, "due_date")},
                   {"quantity_value", quantity_field_value(quantity)},
                   {"quantity_unit",
                    quantity.contains("unit") ? core::value_text(quantity["unit"]) : "Stück"},
                   {"created_at", created_date_text(order.created_at)},
                   {"url", base}}}};
    add_document_body(view, db, user, WORK_ORDER_KIND, order.id, order.quote_id, details, currency);
    return core::page_response(ctx, "work_order_detail.html", view);
}

Response update_work_order(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    core::WorkOrder order = load_order_for_update(db, user, path_id(ctx, "order_id"));
    calculation::create_document_history_snapshot(
        db, user, "Vor Zavovez bearbeiten: " + order.number, "work_order", {.work_order = &order});
    apply_work_order_form(order, ctx.request.form);
    core::save_record(db, order);
    db.commit();
    return Response::redirect(order_url(order.id));
}

Response delete_work_order(RequestContext& ctx) {
    return delete_document<core::WorkOrder>(
        ctx, WORK_ORDER_KIND,
        [](core::DbSession& db, const core::User& user, const core::WorkOrder& order) {
            calculation::create_document_history_snapshot(db, user,
                                                          "Vor Zavovez löschen: " + order.number,
                                                          "work_order", {.work_order = &order});
        });
}

}  // namespace

void bind_work_order_routes(core::RouteBindings& bindings) {
    bindings.bind("create_work_order", {create_work_order});
    bindings.bind("work_orders_page", {work_orders_page,
                                       {core::query_param("q", core::ParamType::text, ""),
                                        core::query_param("page", core::ParamType::integer, "1")}});
    bindings.bind("work_order_detail", {work_order_detail});
    bindings.bind("update_work_order", {update_work_order});
    bindings.bind("delete_work_order", {delete_work_order});
}

}  // namespace zelmo::sales
