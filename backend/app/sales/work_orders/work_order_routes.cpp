/*
 * Answers the requests that create, list, show, edit and delete work orders. The handlers supply
 * what is particular to this kind, such as WORK_ORDER_KIND, the row builder and the history texts,
 * and hand the common steps to the shared document helpers. Reading handlers turn a record into a
 * JSON view for a template. The editing handler follows a fixed order: load under a lock, record
 * the old state in the history, change, save, commit, redirect.
 */
#include "app/sales/work_orders/work_order_routes.h"
#include "app/core/records/document_status.h"
#include "app/sales/document_panel.h"

#include <array>
#include <string_view>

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
#include "app/sales/document_pages.h"
#include "app/sales/document_views.h"
#include "app/sales/follow_up_documents.h"
#include "app/sales/invoices/invoice_queries.h"
#include "app/sales/numbering/document_numbers.h"
#include "app/sales/search/search_values.h"
#include "app/sales/work_orders/work_order_records.h"

namespace zelmo::sales {

namespace {

using Json = nlohmann::ordered_json;
using core::RequestContext;
using core::Response;

std::string order_url(core::RecordId id) { return kind_url(WORK_ORDER_KIND, id); }

// For the detail page, which just reads; a handler that saves its changes takes
// load_order_for_update.
core::WorkOrder load_order(core::DbSession& db, const core::User& user, core::RecordId id) {
    return load_document<core::WorkOrder>(db, user, WORK_ORDER_KIND, id);
}

// The work order a handler changes, locked until the commit.
core::WorkOrder load_order_for_update(core::DbSession& db, const core::User& user,
                                      core::RecordId id) {
    return load_document_for_update<core::WorkOrder>(db, user, WORK_ORDER_KIND, id);
}

// Amounts are shown in CHF when the details hold no currency.
std::string order_currency(const core::WorkOrder& order) {
    std::string currency = core::member_text(order.details, "currency");
    return currency.empty() ? "CHF" : currency;
}

double order_total(const core::WorkOrder& order) {
    // Details of another shape or without a total count as 0, as does a total that safe_number
    // cannot read. The check also guards the const lookup below, which must not meet a missing
    // key.
    if (!order.details.is_object() || !order.details.contains("total")) return 0;
    return core::safe_number(order.details["total"], 0.0);
}

// The stored print run in the edit field: 2501 rather than 2501.0, every place kept so that
// saving the form unchanged keeps the value; a text that is no number as it stands.
std::string quantity_field_value(const Json& quantity_position) {
    // The position may be JSON null when the details have none; find then returns end(), and the
    // field stays empty.
    const auto it = quantity_position.find("value");
    if (it == quantity_position.end() || it->is_null()) return "";
    if (it->is_number()) return core::quantity_field_text(it->get<double>());
    return core::value_text(*it);
}

// A quote has at most one work order: the existing one is where the creation leads.
std::optional<core::RecordId> existing_work_order(core::DbSession& db, const core::User& user,
                                                  const core::Quote& quote) {
    // Looks among the documents of this user by the quote's id and passes on just the id of the
    // order found.
    if (auto existing = work_order_for_quote(db, user.id, quote.id)) return existing->id;
    return std::nullopt;
}

Response create_work_order(RequestContext& ctx) {
    // Built on the first request and shared by later ones, so nothing that belongs to a single
    // request may go in here. `make` builds the order, `existing` finds one made earlier, and
    // `source_status` is the status meant for the quote.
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

// The members of the details a list row reads.
constexpr std::array<std::string_view, 3> ORDER_ROW_DETAILS{HEAD_VIEW_DETAILS[0], "total",
                                                            "currency"};

// Besides the head, a row reads the total and the currency from the details. ORDER_ROW_DETAILS
// names the members a row reads, so a row that needs another one must have it added there.
Json order_row(const core::WorkOrder& order) {
    Json row = document_head_view(order, WORK_ORDER_KIND.list_path);
    row["status"] = order.status;
    row["total"] = core::format_money(order_total(order), order_currency(order));
    return row;
}

Response work_orders_page(RequestContext& ctx) {
    // The list helper gets the search test and the row builder as functions; work_order_matches
    // decides which orders fit the query, order_row how each is shown.
    const Json view =
        document_list_view<core::WorkOrder>(ctx, WORK_ORDER_KIND, "Aufträge", "work_orders",
                                            work_order_matches, order_row, ORDER_ROW_DETAILS);
    return core::page_response(ctx, "work_orders.html", view);
}

// The fields of the edit form and the overview beside the document's head.
Json order_fields(const core::WorkOrder& order) {
    const Json& details = order.details;
    // Orders without a quantity line give null here, and the two quantity fields below cope with
    // that.
    const Json& quantity = core::json_member_or_null(details, "quantity_position");
    Json fields = document_head_view(order, WORK_ORDER_KIND.list_path);
    fields["status"] = order.status;
    fields["subject"] = core::display_text(core::member_text(details, "subject"));
    fields["total_text"] = core::format_money(order_total(order), order_currency(order));
    fields["internal_notes"] = core::member_text(details, "internal_notes");
    fields["start_date"] = core::member_text(details, "start_date");
    fields["due_date"] = core::member_text(details, "due_date");
    fields["quantity_value"] = quantity_field_value(quantity);
    // contains is false on null as well, so a missing line and a line without a unit both show
    // "Stück", the same unit apply_work_order_form stores for a blank one.
    fields["quantity_unit"] =
        quantity.contains("unit") ? core::value_text(quantity["unit"]) : "Stück";
    return fields;
}

Response work_order_detail(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::WorkOrder order = load_order(db, user, path_id(ctx, "order_id"));
    Json view =
        document_detail_view(user, WORK_ORDER_KIND, order.number, "order", order_fields(order));
    // Extends the view built above, so it has to run after it; the quote's id is passed along with
    // the order's details and currency.
    add_document_body(view, db, user, WORK_ORDER_KIND, order.id, order.quote_id, order.details,
                      order_currency(order));
    return core::page_response(ctx, "work_order_detail.html", view);
}

Response update_work_order(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    // The lock is taken before the record is read for the change, so two edits of one order follow
    // each other and the second starts from the saved result of the first.
    core::WorkOrder order = load_order_for_update(db, user, path_id(ctx, "order_id"));
    // Has to stand before apply_work_order_form: the snapshot is given a pointer to this same
    // object, so after the form it would record the new state under a label that says "before
    // editing".
    calculation::create_document_history_snapshot(
        db, user, "Vor Zavovez bearbeiten: " + order.number, "work_order", {.work_order = &order});
    apply_work_order_form(order, ctx.request.form);
    core::save_record(db, order);
    // The lock lasts until here. The redirect follows the commit, so the page it leads to reads
    // the saved order.
    db.commit();
    return Response::redirect(order_url(order.id));
}

Response delete_work_order(RequestContext& ctx) {
    // Finding and removing the order is left to delete_document. The callback adds the history
    // entry, using the order it is handed, with the same area "work_order" as the edit.
    return delete_document<core::WorkOrder>(
        ctx, WORK_ORDER_KIND,
        [](core::DbSession& db, const core::User& user, const core::WorkOrder& order) {
            calculation::create_document_history_snapshot(db, user,
                                                          "Vor Zavovez löschen: " + order.number,
                                                          "work_order", {.work_order = &order});
        });
}

}  // namespace

// Each handler is bound under its own function name, so renaming one side means renaming the route
// as well. The list page also passes the parameters it accepts.
void bind_work_order_routes(core::RouteBindings& bindings) {
    bindings.bind("create_work_order", {create_work_order});
    bindings.bind("work_orders_page", {work_orders_page, document_list_params()});
    bindings.bind("work_order_detail", {work_order_detail});
    bindings.bind("update_work_order", {update_work_order});
    bindings.bind("delete_work_order", {delete_work_order});
}

}  // namespace zelmo::sales
