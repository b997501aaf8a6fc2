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

const std::string NOT_FOUND = "Zavovez nicht gefunden";

core::RecordId path_id(const RequestContext& ctx, std::string_view name) {
    return ctx.params.integer(name).value_or(0);
}

std::string order_url(core::RecordId id) { return document_url("/work-orders", id); }

core::WorkOrder load_order(core::DbSession& db, const core::User& user, core::RecordId id) {
    auto order = owner_document<core::WorkOrder>(db, user.id, id);
    if (!order) throw HttpError(404, NOT_FOUND);
    return std::move(*order);
}

// The work order a handler changes, locked until the commit.
core::WorkOrder load_order_for_update(core::DbSession& db, const core::User& user,
                                      core::RecordId id) {
    auto order = core::load_owned_for_update<core::WorkOrder>(db, user.id, id);
    if (!order) throw HttpError(404, NOT_FOUND);
    return std::move(*order);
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

Response create_work_order(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::RecordId quote_id = path_id(ctx, "quote_id");
    const core::RecordId order_id = with_number_retry(db, [&]() -> core::RecordId {
        auto quote = core::load_owned_for_update<core::Quote>(db, user.id, quote_id);
        if (!quote) throw HttpError(404, "Offerte nicht gefunden");
        if (auto existing = work_order_for_quote(db, user.id, quote->id)) return existing->id;
        calculation::create_pricing_history_snapshot(
            db, user, "Vor Zavovez aus Offerte erstellen: " + quote->number, "work_orders");
        core::WorkOrder order = work_order_from_quote(*quote);
        order.number = next_number<core::WorkOrder>(db, user, "AUF");
        // The numbering lock is held now: a parallel creation from this quote that came
        // first has committed its work order, and this one stores nothing.
        if (auto existing = work_order_for_quote(db, user.id, quote->id)) {
            db.rollback();
            return existing->id;
        }
        core::save_record(db, order);
        quote->status = core::status_text(core::QuoteStatus::work_order_created);
        core::save_record(db, *quote);
        db.commit();
        return order.id;
    });
    return Response::redirect(order_url(order_id));
}

Response work_orders_page(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const std::string& q = ctx.params.text("q");
    Json rows = Json::array();
    for (const core::WorkOrder& order :
         owner_documents_newest_first<core::WorkOrder>(db, user.id)) {
        if (!order_matches(q, order)) continue;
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
    Json view = {{"page_title", "Aufträge"},
                 {"user", core::user_view(user)},
                 {"q", q},
                 {"has_work_orders", !rows.empty()},
                 {"work_orders", std::move(rows)}};
    return core::page_response(ctx, "work_orders.html", view);
}

Response work_order_detail(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::WorkOrder order = load_order(db, user, path_id(ctx, "order_id"));
    const Json& details = order.details;
    const std::string currency = order_currency(order);
    Json items = item_rows_view(
        details.is_object() && details.contains("items") ? details["items"] : Json::array(),
        currency);
    Json quantity = details.is_object() && details.contains("quantity_position") &&
                            details["quantity_position"].is_object()
                        ? details["quantity_position"]
                        : Json::object();
    const std::string base = order_url(order.id);
    Json view = {
        {"page_title", "Zavovez " + order.number},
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
          {"quantity_value", quantity.contains("value") ? core::value_text(quantity["value"]) : ""},
          {"quantity_unit",
           quantity.contains("unit") ? core::value_text(quantity["unit"]) : "Stück"},
          {"created_at", created_date_text(order.created_at)},
          {"url", base}}},
        {"has_items", !items.empty()},
        {"items", std::move(items)},
        {"links", output_links_view(base)}};
    add_document_panel(view, db, user, "work_order", order.id, "Zavovez",
                       details.is_object() ? details.value("items", Json::array()) : Json::array(),
                       details);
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
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    if (auto order =
            core::load_owned_for_update<core::WorkOrder>(db, user.id, path_id(ctx, "order_id"))) {
        calculation::create_document_history_snapshot(db, user,
                                                      "Vor Zavovez löschen: " + order->number,
                                                      "work_order", {.work_order = &*order});
        core::delete_record<core::WorkOrder>(db, order->id);
        db.commit();
    }
    return Response::redirect("/work-orders");
}

}  // namespace

void bind_work_order_routes(core::RouteBindings& bindings) {
    bindings.bind("create_work_order", {create_work_order});
    bindings.bind("work_orders_page",
                  {work_orders_page, {core::query_param("q", core::ParamType::text, "")}});
    bindings.bind("work_order_detail", {work_order_detail});
    bindings.bind("update_work_order", {update_work_order});
    bindings.bind("delete_work_order", {delete_work_order});
}

}  // namespace zelmo::sales
