/*
 * Handles the web requests on customers: the list with its search, the suggestions for the
 * pickers, the detail page, changes, exports and the import. Handlers take the current user and
 * pass the user or its id to the queries, which keeps the work within that owner's customers.
 * Those that change data write a pricing history entry first, then the customers, and commit once
 * at the end, so an exception on the way stores neither. The pages turn records into JSON rows for
 * the templates. bind_customer_routes connects the handlers to their route names, parameters and
 * limits.
 */
#include "app/sales/customers/customer_routes.h"

#include <chrono>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/bound_list.h"
#include "app/core/general/page_views.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/formatters.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/time_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"
#include "app/sales/customers/customer_exchange.h"
#include "app/sales/customers/customer_forms.h"
#include "app/sales/customers/customer_queries.h"
#include "app/sales/search/customer_search_index.h"
#include "app/sales/search/search_values.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view CUSTOMERS_PATH = "/customers";
constexpr std::string_view HISTORY_AREA = "customers";
const std::string CUSTOMER_NOT_FOUND = "Kunde nicht gefunden";
const std::string NAME_MISSING = "Kundenname fehlt.";

std::string customer_url(core::RecordId id) {
    return std::string(CUSTOMERS_PATH) + "/" + std::to_string(id);
}

// For the list page without a search the records come from active_customers_page, which does not
// read address and notes. Those two values say nothing about the stored customer there.
json customer_fields(const core::Customer& customer) {
    return {{"id", customer.id},
            {"name", customer.name},
            {"address", customer.address},
            {"contact", customer.contact},
            {"email", customer.email},
            {"phone", customer.phone},
            {"notes", customer.notes},
            {"has_email", !customer.email.empty()},
            {"has_phone", !customer.phone.empty()},
            {"url", customer_url(customer.id)}};
}

// An unknown id, another owner's and a deactivated customer all give the same 404. The id is
// dereferenced without a test, so the route must supply an integer customer_id.
core::Customer active_customer_or_404(core::RequestContext& ctx, const core::User& user) {
    auto customer =
        active_owner_customer(core::request_db(ctx), user.id, *ctx.params.integer("customer_id"));
    if (!customer) throw core::HttpError(404, CUSTOMER_NOT_FOUND);
    return *customer;
}

// The active customer a handler changes, locked until the commit.
core::Customer active_customer_for_update_or_404(core::RequestContext& ctx,
                                                 const core::User& user) {
    auto customer = core::load_owned_for_update<core::Customer>(core::request_db(ctx), user.id,
                                                                *ctx.params.integer("customer_id"));
    // The locked load does not filter by the active flag, so a deactivated customer is refused
    // here.
    if (!customer || !customer->is_active) throw core::HttpError(404, CUSTOMER_NOT_FOUND);
    return *customer;
}

// Asked by the customer pickers of the quote forms as they type.
bool wants_json(const core::Request& request) {
    const auto accept = request.header("Accept");
    // The type may stand anywhere in the header: "text/html, application/json" counts as a wish
    // for JSON too.
    return accept && accept->find("application/json") != std::string::npos;
}

core::Response customer_suggestions(core::RequestContext& ctx, const core::User& user,
                                    const std::string& q) {
    // Starts as an array, so a text without matches answers with an empty list and not with null.
    json rows = json::array();
    for (const auto& customer :
         customers_suggested(core::request_db(ctx), user.id, q, CUSTOMER_PICKER_LIMIT))
        rows.push_back(customer_choice(customer));
    return core::Response::json(core::write_json(json{{"customers", std::move(rows)}}));
}

// Only the page's customers are read: a search finds its matches through the kept match keys.
core::Response customers_page(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const std::string& q = ctx.params.text("q");
    // Pickers are answered before any paging: the page parameter has no effect on them, and
    // CUSTOMER_PICKER_LIMIT bounds the list.
    if (wants_json(ctx.request)) return customer_suggestions(ctx, user, q);
    const std::int64_t page = ctx.params.integer("page").value_or(1);
    std::vector<core::Customer> shown;
    json pagination = json::object();
    // A query of blanks alone takes the other branch and shows the plain list.
    if (!core::strip_whitespace(q).empty()) {
        // The ids of all matches are needed for the page count, but only those inside the window
        // are loaded as records.
        const std::vector<core::RecordId> ids = matching_customer_ids(db, user.id, q);
        pagination =
            core::pagination_context(ids.size(), page, ctx.request, std::string(CUSTOMERS_PATH));
        // The window is half-open: first 50 and last 75 read the 25 customers at positions 50 to
        // 74. It must lie within ids, as subspan does not check its bounds.
        const core::PageWindow window = core::page_window(ids.size(), page);
        shown = active_customers_by_ids(
            db, user.id,
            std::span<const core::RecordId>(ids).subspan(window.first, window.last - window.first));
    } else {
        // The total is the kept count, so no customer rows are counted for it. The window is made
        // from it and becomes the offset and limit of the query.
        const auto total = static_cast<std::size_t>(count_active_customers(db, user.id));
        pagination =
            core::pagination_context(total, page, ctx.request, std::string(CUSTOMERS_PATH));
        const core::PageWindow window = core::page_window(total, page);
        shown = active_customers_page(db, user.id, window.first, window.last - window.first);
    }
    json rows = json::array();
    for (const auto& customer : shown) rows.push_back(customer_fields(customer));
    // The entries are evaluated from top to bottom, so has_customers must stay above the entry
    // that moves rows away.
    json view = {{"page_title", "Kunden"},
                 {"user", core::user_view(user)},
                 {"q", q},
                 {"has_query", !q.empty()},
                 {"has_customers", !rows.empty()},
                 {"customers", std::move(rows)}};
    // The paging bar shows only when there is more than one page.
    if (pagination.value("total_pages", 1) > 1) view["pagination"] = std::move(pagination);
    return core::page_response(ctx, "customers.html", view);
}

// The export files are written a batch of customers at a time: the ids in list order
// first, then the records of each batch.
template <class Write>
void for_each_active_customer(core::DbSession& db, const core::User& user, Write&& write) {
    // Read once for the file: kept in the decipher cache they would hold the memory of every
    // customer after the answer has gone.
    const core::BulkDeciphering not_kept;
    // Only the ids are held for the whole list; the records of a batch are gone before the next
    // batch is read.
    const std::vector<core::RecordId> ids = active_customer_ids(db, user.id);
    for (std::size_t start = 0; start < ids.size(); start += core::BOUND_LIST_BATCH) {
        for (const auto& customer :
             active_customers_by_ids(db, user.id, core::bound_batch(ids, start)))
            write(customer);
    }
}

core::Response create_customer(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const json payload = customer_payload_from_form(ctx.request.form);
    const std::string name = payload.value("name", "");
    // The posted name comes stripped, so a name of blanks is refused too, before anything is
    // written.
    if (name.empty()) throw core::HttpError(400, NAME_MISSING);
    // Taken before the customer is saved, so the entry shows the state without it.
    calculation::create_pricing_history_snapshot(db, user, "Vor Kunde erstellen: " + name,
                                                 HISTORY_AREA);
    core::Customer customer;
    customer.owner_id = user.id;
    apply_customer_payload(customer, payload);
    core::save_record(db, customer);
    // One commit stores the history entry and the customer together.
    db.commit();
    // Answering with a redirect keeps a reload of the page from posting the form again.
    return core::Response::redirect(std::string(CUSTOMERS_PATH));
}

core::Response export_customers(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    CustomerExportWriter file(std::chrono::system_clock::now());
    for_each_active_customer(core::request_db(ctx), user,
                             [&](const core::Customer& customer) { file.add(customer); });
    // finish() uses the writer up, so every customer must have been added before this call.
    core::Response response = core::Response::json(std::move(file).finish());
    response.set_header("Content-Disposition",
                        core::attachment_disposition("zelmo-auftrag-kunden.json"));
    return response;
}

core::Response export_customers_csv(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    // The headings and the cells of add_row are matched by position only, so a new column must go
    // into both at the same place.
    core::CsvDownload file({"Name", "Adresse", "Kontakt", "E-Mail", "Telefon", "Notizen"});
    for_each_active_customer(core::request_db(ctx), user, [&](const core::Customer& customer) {
        file.add_row({core::csv_safe_cell(customer.name), core::csv_safe_cell(customer.address),
                      core::csv_safe_cell(customer.contact), core::csv_safe_cell(customer.email),
                      core::csv_safe_cell(customer.phone), core::csv_safe_cell(customer.notes)});
    });
    return std::move(file).response("zelmo-auftrag-kunden.csv");
}

// The file is read twice: once to check it, once to write it. A refusal in the check comes before
// the history entry and the first batch. A request without an upload is checked as an empty text,
// which is not JSON and so is refused like any other bad file.
core::Response import_customers(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::UploadedFile* upload = ctx.params.upload("import_file");
    try {
        // The whole file is checked before anything is written; then it is read again a
        // batch at a time, so no more than one batch of entries is ever held.
        const std::string_view content =
            upload == nullptr ? std::string_view() : std::string_view(upload->content);
        // The result holds a view into the upload's bytes, not a copy, so the upload must stay
        // unchanged until the last batch is read.
        const CheckedCustomerImport file = check_customer_import(content);
        // The customers' name-key index takes its rows in no order: its pages stay in the
        // cache instead of being written out and read back for every batch.
        db.widen_page_cache(CUSTOMER_IMPORT_PAGE_CACHE_MB);
        // Lives until the end of the try block and so spans the history entry and every batch.
        const core::BulkEncryption not_read_back;
        // One entry for the whole import, written before the first batch changes a customer.
        calculation::create_pricing_history_snapshot(db, user, "Vor Kunden-Import", HISTORY_AREA,
                                                     "import");
        // The batches share this session, so a later one finds the customers that an earlier one
        // added. A file of 1,200 usable entries takes at least three calls.
        read_customer_import_batches(file, CUSTOMER_IMPORT_BATCH,
                                     [&](std::vector<CustomerImportEntry>& batch) {
                                         apply_customer_import_batch(db, user, batch);
                                     });
    } catch (const CustomerImportError& error) {
        // Only a refusal of the file becomes a 400 with its message for the user. Other exceptions
        // pass through, and they too skip the commit below.
        throw core::HttpError(400, error.what());
    }
    // The only commit of the import: either all batches are stored or none.
    db.commit();
    return core::Response::redirect(std::string(CUSTOMERS_PATH));
}

// Each total is formatted with its own quote's currency, so quotes in different currencies can
// stand in one list.
json quote_rows(const std::vector<core::Quote>& quotes) {
    json rows = json::array();
    for (const auto& quote : quotes) {
        rows.push_back({{"number", quote.number},
                        {"title", quote.title},
                        {"status", quote.status},
                        {"total", core::format_money(quote.total, quote.currency)},
                        {"created", core::created_date_text(quote.created_at)},
                        {"url", "/quotes/" + std::to_string(quote.id)}});
    }
    return rows;
}

json work_order_rows(const std::vector<core::WorkOrder>& orders) {
    json rows = json::array();
    for (const auto& order : orders) {
        rows.push_back({{"number", order.number},
                        {"title", order.title},
                        {"status", order.status},
                        {"created", core::created_date_text(order.created_at)},
                        {"url", "/work-orders/" + std::to_string(order.id)}});
    }
    return rows;
}

// There is no status here: customer_deliveries reads only the number, the title and the created
// time.
json delivery_rows(const std::vector<core::DeliveryNote>& notes) {
    json rows = json::array();
    for (const auto& note : notes) {
        rows.push_back({{"number", note.number},
                        {"title", note.title},
                        {"created", core::created_date_text(note.created_at)},
                        {"url", "/delivery-notes/" + std::to_string(note.id)}});
    }
    return rows;
}

core::Response customer_detail(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    // Throws the 404 before any of the customer's documents are read.
    const core::Customer customer = active_customer_or_404(ctx, user);
    json quotes = quote_rows(customer_quotes(db, user.id, customer.id));
    json work_orders = work_order_rows(customer_work_orders(db, user.id, customer.id));
    // Takes the whole customer and not its id, since delivery notes are found by the name.
    json deliveries = delivery_rows(customer_deliveries(db, user.id, customer));
    // Each has_ flag stands before the entry that moves its list away; the other way round it
    // would test a list already emptied.
    json view = {{"page_title", customer.name},           {"user", core::user_view(user)},
                 {"customer", customer_fields(customer)}, {"has_quotes", !quotes.empty()},
                 {"quotes", std::move(quotes)},           {"has_work_orders", !work_orders.empty()},
                 {"work_orders", std::move(work_orders)}, {"has_deliveries", !deliveries.empty()},
                 {"deliveries", std::move(deliveries)}};
    return core::page_response(ctx, "customer_detail.html", view);
}

core::Response update_customer(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    // Locked from here to the commit, so the name in the history entry and the record changed
    // below belong to the same state.
    core::Customer customer = active_customer_for_update_or_404(ctx, user);
    calculation::create_pricing_history_snapshot(db, user, "Vor Kunde bearbeiten: " + customer.name,
                                                 HISTORY_AREA);
    const json payload = customer_payload_from_form(ctx.request.form);
    // The entry above is not committed: a refused form stores nothing.
    if (payload.value("name", "").empty()) throw core::HttpError(400, NAME_MISSING);
    // The name is not empty at this point and so is replaced; any other field posted empty clears
    // the stored value.
    apply_customer_payload(customer, payload);
    core::save_record(db, customer);
    db.commit();
    return core::Response::redirect(customer_url(customer.id));
}

core::Response delete_customer(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    // An id that finds nothing is no error: nothing is written, and the answer is the same
    // redirect to the list.
    if (auto customer = core::load_owned_for_update<core::Customer>(
            db, user.id, *ctx.params.integer("customer_id"))) {
        calculation::create_pricing_history_snapshot(
            db, user, "Vor Kunde deaktivieren: " + customer->name, HISTORY_AREA);
        // The row stays, so quotes and work orders keep the customer they link to. It only drops
        // out of the queries for active customers.
        customer->is_active = false;
        core::save_record(db, *customer);
        db.commit();
    }
    return core::Response::redirect(std::string(CUSTOMERS_PATH));
}

}  // namespace

// The import has two limits. The body may be 65,536 bytes larger than the file, because it also
// carries the form data wrapped around the file, so a file of exactly CUSTOMER_IMPORT_MAX_BYTES
// still fits. Both limits answer with status 400 and the same message.
void bind_customer_routes(core::RouteBindings& bindings) {
    const std::string too_large(CUSTOMER_IMPORT_TOO_LARGE);
    // The defaults make a plain call of the page show page 1 without a search.
    bindings.bind("customers_page", {customers_page,
                                     {core::query_param("q", core::ParamType::text, ""),
                                      core::query_param("page", core::ParamType::integer, "1")}});
    // Create and update use the same caps, so a text accepted by one form is not too long for the
    // other.
    bindings.bind("create_customer",
                  {.handler = create_customer, .text_caps = customer_text_caps()});
    bindings.bind("export_customers", {export_customers});
    bindings.bind("export_customers_csv", {export_customers_csv});
    // The frame stops reading past the cap, so an oversized file never sits in memory whole.
    bindings.bind("import_customers",
                  {import_customers,
                   {core::upload_param("import_file", true)},
                   core::BodyLimit{CUSTOMER_IMPORT_MAX_BYTES + 64 * 1024, 400, too_large},
                   {core::UploadLimit{"import_file", CUSTOMER_IMPORT_MAX_BYTES, too_large, 400}}});
    bindings.bind("customer_detail", {customer_detail});
    bindings.bind("update_customer",
                  {.handler = update_customer, .text_caps = customer_text_caps()});
    bindings.bind("delete_customer", {delete_customer});
}

}  // namespace zelmo::sales
