/*
 * Answers the requests of the invoice pages: list and detail, an invoice made from a quote or from
 * another invoice's unpaid rest, payments, due date, status and deletion. Payments, due date and
 * links between invoices live in the invoice's details JSON, not in rows of their own. The
 * payment, due-date and status handlers keep one order: load the row locked, check the input, take
 * a history snapshot, change the invoice, save, commit. sync_invoice_payment_status works out the
 * status from that data, so it runs after the change and before the save. The reading routes call
 * it too, on their own copy, without saving.
 */
#include "app/sales/invoices/invoice_routes.h"
#include "app/core/records/document_status.h"
#include "app/sales/document_panel.h"

#include <cmath>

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
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"
#include "app/sales/document_pages.h"
#include "app/sales/document_views.h"
#include "app/sales/follow_up_documents.h"
#include "app/sales/invoices/bill_check.h"
#include "app/sales/invoices/invoice_creation.h"
#include "app/sales/invoices/invoice_queries.h"
#include "app/sales/invoices/invoice_totals.h"
#include "app/sales/invoices/invoice_views.h"
#include "app/sales/invoices/payment_status.h"
#include "app/sales/numbering/document_numbers.h"
#include "app/sales/search/search_values.h"

namespace zelmo::sales {

namespace {

using Json = nlohmann::ordered_json;
using core::HttpError;
using core::RequestContext;
using core::Response;
using namespace std::chrono;

// Reads without a lock, so it is for showing only; a handler that saves the invoice takes
// load_invoice_for_update.
core::Invoice load_invoice(core::DbSession& db, const core::User& user, core::RecordId id) {
    return load_document<core::Invoice>(db, user, INVOICE_KIND, id);
}

// The invoice a handler changes: locked until the commit, so parallel changes of it
// (payments above all) wait for each other instead of overwriting each other.
core::Invoice load_invoice_for_update(core::DbSession& db, const core::User& user,
                                      core::RecordId id) {
    return load_document_for_update<core::Invoice>(db, user, INVOICE_KIND, id);
}

std::string invoice_url(core::RecordId id) { return kind_url(INVOICE_KIND, id); }

// Call this before the first change to the invoice: it hands over the object as it stands in
// memory, and the "Vor ..." labels promise the state before the change. It runs before the commit
// of the same handler, in the same session.
void invoice_history(core::DbSession& db, const core::User& user, const std::string& label,
                     const core::Invoice& invoice) {
    calculation::create_document_history_snapshot(db, user, label, "invoice",
                                                  {.invoice = &invoice});
}

// A posted field, stripped; no value when it was not posted.
std::optional<std::string> stripped_field(const RequestContext& ctx, std::string_view name) {
    // A field posted blank comes back as an empty text, not as no value. The value_or defaults of
    // the callers therefore apply only when the field is absent from the form: a blank
    // payment_date goes to the date check as it is and does not become today.
    auto value = ctx.request.form.get(name);
    if (!value) return std::nullopt;
    return std::string(core::strip_whitespace(core::clean_posted_text(*value)));
}

std::string today_iso() { return iso_date(local_today()); }

std::string in_30_days_iso() {
    // Adds on the day count, which carries over the ends of months and years: 15 December gives 14
    // January.
    return iso_date(year_month_day{sys_days{local_today()} + days{30}});
}

Response create_invoice_from_quote(RequestContext& ctx) {
    // Built once, on the first request, and shared by later ones, so it may hold nothing that
    // belongs to one request. The invoice date is asked for inside make, on each conversion; a
    // date fixed here would stay that of the first request.
    static const Conversion<core::Invoice, core::Quote> conversion{
        .source = QUOTE_KIND,
        .target = INVOICE_KIND,
        .history_label = "Vor Rechnung aus Offerte erstellen: ",
        .history_area = "invoices",
        .number_prefix = "RE",
        .make = [](const core::Quote& quote) { return invoice_from_quote(quote, local_today()); },
        .source_status = std::string(core::status_text(core::QuoteStatus::invoice_created))};
    return create_from_source(ctx, conversion);
}

Response invoices_page(RequestContext& ctx) {
    // Options and day are fetched once and used for every row, so the whole page is judged by the
    // same settings and the same date.
    const Json options =
        invoice_options(core::pdf_settings_for(core::request_db(ctx), core::current_user(ctx)));
    const auto today = local_today();
    // The status a row shows and is found by is the payment summary's, computed for the
    // page: a reading route stores nothing (the changes of payments, due date and status
    // store it).
    const auto matches = [&](const std::string& query, core::Invoice& invoice) {
        sync_invoice_payment_status(invoice, options, today);
        return invoice_matches(query, invoice);
    };
    // Syncs for itself instead of counting on matches having run: it needs the returned summary
    // for the view as well as the status set on the invoice.
    const auto row = [&](core::Invoice& invoice) {
        return invoice_row_view(invoice, sync_invoice_payment_status(invoice, options, today));
    };
    const Json view = document_list_view<core::Invoice>(ctx, INVOICE_KIND, "Rechnungen", "invoices",
                                                        matches, row, INVOICE_ROW_DETAILS);
    return core::page_response(ctx, "invoices.html", view);
}

// The view of the invoice that the details name under key, or null when the details are no object,
// the key is absent, its value is no integer, or the owner has no such invoice. A link left behind
// by a deleted invoice is thus shown as no link at all.
Json linked_invoice_view(core::DbSession& db, const core::User& user, const Json& details,
                         const char* key) {
    auto it = details.is_object() ? details.find(key) : details.end();
    if (!details.is_object() || it == details.end()) return nullptr;
    const auto id = core::safe_int(*it);
    if (!id) return nullptr;
    auto linked = owner_document<core::Invoice>(db, user.id, *id);
    if (!linked) return nullptr;
    return {{"id", linked->id},
            {"number", linked->number},
            {"status", linked->status},
            {"url", invoice_url(linked->id)}};
}

// The fields of the overview beside the invoice's head.
Json invoice_fields(const core::Invoice& invoice) {
    const Json& details = invoice.details;
    const std::string delivery_number = core::member_text(details, "delivery_number");
    Json fields = document_head_view(invoice, INVOICE_KIND.list_path);
    fields["status"] = invoice.status;
    fields["currency"] = invoice.currency;
    // invoice.total is the net amount; invoice_payable_total adds tax and the rounding adjustment
    // to it.
    fields["total_text"] = core::format_money(invoice.total, invoice.currency);
    fields["subject"] = core::display_text(core::member_text(details, "subject"));
    fields["delivery_number"] = delivery_number;
    fields["has_delivery_number"] = !delivery_number.empty();
    return fields;
}

// The values must stay those that update_invoice_status accepts. "Automatisch" is no stored
// status: that handler treats it like open and lets the payments decide, so further statuses are
// not offered here.
Json status_options() {
    const auto option = [](core::InvoiceStatus status) {
        return Json{{"value", core::status_text(status)}, {"label", core::status_text(status)}};
    };
    return Json::array({{{"value", "Automatisch"}, {"label", "Automatisch (nach Zahlungen)"}},
                        option(core::InvoiceStatus::open),
                        option(core::InvoiceStatus::cancelled)});
}

// The payments, the linked invoices and the forms that change them.
void add_payment_views(Json& view, core::DbSession& db, const core::User& user,
                       const core::Invoice& invoice, const PaymentSummary& summary) {
    const Json summary_view = payment_summary_view(summary, invoice);
    const Json remaining = linked_invoice_view(db, user, invoice.details, "remaining_invoice_id");
    const Json source = linked_invoice_view(db, user, invoice.details, "source_invoice_id");
    view["payment_summary"] = summary_view;
    view["payments"] = summary_view["payments"];
    view["has_remaining_invoice"] = !remaining.is_null();
    view["remaining_invoice"] = remaining;
    view["has_source_invoice"] = !source.is_null();
    view["source_invoice"] = source;
    view["today"] = today_iso();
    view["default_remaining_due_date"] = in_30_days_iso();
    // Hiding the form is a convenience, not the check: add_invoice_payment tests the status and
    // the amount again on the locked row. A rest of at most SETTLED_EPSILON counts as paid.
    view["has_payment_form"] = !core::has_status(invoice.status, core::InvoiceStatus::cancelled) &&
                               summary.outstanding > SETTLED_EPSILON;
    // remaining_invoice_refusal gives a reason against, so no reason means that the form is shown.
    // create_remaining_invoice checks again for itself, since the invoice may have changed after
    // the page was loaded.
    view["has_remaining_invoice_form"] = !remaining_invoice_refusal(invoice, summary);
    view["status_options"] = status_options();
}

// Said on the page, before the PDF goes to the customer with a bill that cannot be paid.
void add_bill_notes(Json& view, const core::Invoice& invoice, const core::PdfSettings& settings) {
    const std::string bill_problem = invoice_bill_problem(invoice, settings);
    // An empty text means that there is nothing to report, which the has_ flags pass on to the
    // template; the problem and the notice are independent of each other.
    view["has_bill_problem"] = !bill_problem.empty();
    view["bill_problem"] = bill_problem;
    const std::string bill_notice = invoice_bill_notice(invoice, settings);
    view["has_bill_notice"] = !bill_notice.empty();
    view["bill_notice"] = bill_notice;
}

Response invoice_detail(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    core::Invoice invoice = load_invoice(db, user, path_id(ctx, "invoice_id"));
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    // Computed for the page only: a reading route stores nothing.
    const PaymentSummary summary = sync_invoice_payment_status(invoice, settings);
    // Has to follow the sync above, because invoice_fields shows the status that the sync may have
    // set on the invoice.
    Json view = document_detail_view(user, INVOICE_KIND, invoice.number, "invoice",
                                     invoice_fields(invoice));
    add_payment_views(view, db, user, invoice, summary);
    add_document_body(view, db, user, INVOICE_KIND, invoice.id, invoice.quote_id, invoice.details,
                      invoice.currency);
    add_bill_notes(view, invoice, settings);
    return core::page_response(ctx, "invoice_detail.html", view);
}

Response create_remaining_invoice(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::RecordId source_id = path_id(ctx, "invoice_id");
    const std::optional<std::string> due_field = stripped_field(ctx, "due_date");
    // The block may run again on a retry, so the source, the settings and the summary are read
    // inside it; a second run then starts from stored data and not from objects changed by the
    // first. Only the request's own values are taken outside.
    const core::RecordId remaining_id = with_number_retry(db, [&] {
        core::Invoice source = load_invoice_for_update(db, user, source_id);
        const core::PdfSettings settings = core::pdf_settings_for(db, user);
        // Worked out before the source is marked: the check, the new invoice and the transferred
        // amount all rest on what was still open at this point.
        const PaymentSummary summary = invoice_payment_summary(source, settings);
        check_remaining_invoice_allowed(source, summary);
        // Without a posted field the date is 30 days from today; a posted but unreadable one is
        // refused before any snapshot or number is taken.
        const auto due = iso_date_of(due_field.value_or(in_30_days_iso()));
        if (!due) throw HttpError(400, "Das Fälligkeitsdatum ist ungültig.");
        calculation::create_pricing_history_snapshot(
            db, user, "Vor Restbetragsrechnung aus Rechnung erstellen: " + source.number,
            "invoices");
        core::Invoice remaining = remaining_invoice_from(source, summary, settings, *due);
        remaining.number = next_number<core::Invoice>(db, user, "RE");
        // Saved before the source is marked, so that the link written there can name the new
        // invoice's id and number.
        core::save_record(db, remaining);
        mark_rest_transferred(source, remaining, summary.outstanding_before_transfer);
        // Runs after the rest is marked as transferred, so the source's status takes the transfer
        // into account.
        sync_invoice_payment_status(source, settings);
        core::save_record(db, source);
        // One commit covers both invoices: neither the new invoice nor the source's link to it can
        // be stored without the other.
        db.commit();
        return remaining.id;
    });
    return Response::redirect(invoice_url(remaining_id));
}

Response add_invoice_payment(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    core::Invoice invoice = load_invoice_for_update(db, user, path_id(ctx, "invoice_id"));
    if (core::has_status(invoice.status, core::InvoiceStatus::cancelled)) {
        throw HttpError(400, "Für eine stornierte Rechnung kann keine Zahlung erfasst werden.");
    }
    // Rounded to cents before it is tested, so 0.004 becomes 0 and is refused. A missing number
    // also becomes 0 and ends at the same check.
    const double amount =
        core::round_money(core::typed_number(ctx.request.form.get("amount").value_or(""),
                                             core::NumberField{"Der Zahlungsbetrag"})
                              .value_or(0.0));
    // isfinite is needed beside the comparison: NaN <= 0 is false, and so is the later test
    // against the outstanding amount, so NaN would pass both.
    if (!std::isfinite(amount) || amount <= 0) {
        throw HttpError(400, "Der Zahlungsbetrag muss grösser als null sein.");
    }
    const std::string date = stripped_field(ctx, "payment_date").value_or(today_iso());
    if (!iso_date_of(date)) throw HttpError(400, "Das Zahlungsdatum ist ungültig.");
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    // The outstanding amount comes from the locked row, so two payments sent at once cannot both
    // use up the same rest. The epsilon lets a payment of exactly the rest through despite tiny
    // differences between doubles.
    if (amount > invoice_payment_summary(invoice, settings).outstanding + SETTLED_EPSILON) {
        throw HttpError(400, "Der Zahlungsbetrag ist höher als der offene Rechnungsbetrag.");
    }
    invoice_history(db, user, "Vor Zahlung erfassen: " + invoice.number, invoice);
    // The whole list is taken, extended and written back, so ids given to the entries here are
    // stored together with the new payment. The new id is drawn from this list and therefore has
    // to be worked out before the push.
    Json payments = payment_entries_with_ids(invoice.details);
    const std::int64_t id = next_payment_id(payments);
    payments.push_back({{"id", id},
                        {"date", date},
                        {"amount", amount},
                        {"note", stripped_field(ctx, "note").value_or("")}});
    // Writing a key into JSON that is neither an object nor null throws, so details of another
    // type are first replaced by an empty object.
    if (!invoice.details.is_object()) invoice.details = Json::object();
    invoice.details["payments"] = std::move(payments);
    sync_invoice_payment_status(invoice, settings);
    core::save_record(db, invoice);
    db.commit();
    return Response::redirect(invoice_url(invoice.id));
}

Response delete_invoice_payment(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    core::Invoice invoice = load_invoice_for_update(db, user, path_id(ctx, "invoice_id"));
    const core::RecordId payment_id = path_id(ctx, "payment_id");
    Json kept = Json::array();
    bool removed = false;
    // Goes through the same numbering as adding a payment, so the id in the URL is compared with
    // the ids that function gives. The entries are moved, in their order, into the list that
    // replaces the stored one.
    for (Json& entry : payment_entries_with_ids(invoice.details)) {
        if (core::safe_int(entry["id"]).value_or(0) == payment_id) {
            removed = true;
        } else {
            kept.push_back(std::move(entry));
        }
    }
    // Thrown before the snapshot and the save, so a second click on an already deleted payment
    // leaves no trace in the history.
    if (!removed) throw HttpError(404, "Zahlung nicht gefunden");
    invoice_history(db, user, "Vor Zahlung löschen: " + invoice.number, invoice);
    invoice.details["payments"] = std::move(kept);
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    // With a payment less, the stored status may no longer hold, so it is worked out again before
    // saving.
    sync_invoice_payment_status(invoice, settings);
    core::save_record(db, invoice);
    db.commit();
    return Response::redirect(invoice_url(invoice.id));
}

Response update_invoice_due_date(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    core::Invoice invoice = load_invoice_for_update(db, user, path_id(ctx, "invoice_id"));
    const auto due = iso_date_of(stripped_field(ctx, "due_date").value_or(""));
    if (!due) throw HttpError(400, "Das Fälligkeitsdatum ist ungültig.");
    invoice_history(db, user, "Vor Zahlungsfrist ändern: " + invoice.number, invoice);
    if (!invoice.details.is_object()) invoice.details = Json::object();
    // Stores the parsed date written out again, not the posted text, so the details hold the one
    // format of iso_date. The sync below comes after it because the status also depends on the due
    // date.
    invoice.details["due_date"] = iso_date(*due);
    sync_invoice_payment_status(invoice, core::pdf_settings_for(db, user));
    core::save_record(db, invoice);
    db.commit();
    return Response::redirect(invoice_url(invoice.id));
}

Response update_invoice_status(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    core::Invoice invoice = load_invoice_for_update(db, user, path_id(ctx, "invoice_id"));
    const std::string status = stripped_field(ctx, "status").value_or("");
    // Only these three values can be set by hand; a missing field becomes an empty text and is
    // refused like any other value.
    if (!core::has_status(status, core::InvoiceStatus::open) &&
        !core::has_status(status, core::InvoiceStatus::cancelled) && status != "Automatisch") {
        throw HttpError(400, "Ungültiger Rechnungsstatus");
    }
    invoice_history(db, user, "Vor Rechnungsstatus ändern: " + invoice.number, invoice);
    if (core::has_status(status, core::InvoiceStatus::cancelled)) {
        // Stored as it is, without a sync: cancelling is the user's decision and does not follow
        // from the payments.
        invoice.status = core::status_text(core::InvoiceStatus::cancelled);
    } else {
        // Puts an earlier cancellation or other status aside first, then lets the sync decide from
        // payments and due date. Choosing open or "Automatisch" does the same thing, and the
        // invoice may end with another status than open.
        invoice.status = core::status_text(core::InvoiceStatus::open);
        sync_invoice_payment_status(invoice, core::pdf_settings_for(db, user));
    }
    core::save_record(db, invoice);
    db.commit();
    return Response::redirect(invoice_url(invoice.id));
}

// The source invoice whose rest this invoice carries, when its details name one.
std::optional<core::RecordId> source_invoice_id(const core::Invoice& invoice) {
    const Json& details = invoice.details;
    // The contains test must come first: operator[] on a const JSON object has undefined behaviour
    // for a missing key.
    if (!details.is_object() || !details.contains("source_invoice_id")) return std::nullopt;
    return core::safe_int(details["source_invoice_id"]);
}

Response delete_invoice(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::RecordId invoice_id = path_id(ctx, "invoice_id");
    // The block can run again after a lock conflict, so it reads everything anew and carries
    // nothing over from an earlier run.
    core::with_lock_retry(db, [&] {
        // A remaining-amount invoice changes its source too: both rows are locked in the one
        // order before either is read for the change.
        auto unlocked = owner_document<core::Invoice>(db, user.id, invoice_id);
        // An invoice that is already gone, or not the owner's, is no error here: the user is
        // simply sent to the list.
        if (!unlocked) return;
        const auto first_source_id = source_invoice_id(*unlocked);
        std::vector<core::RowRef> rows = {core::row_ref<core::Invoice>(invoice_id)};
        if (first_source_id) rows.push_back(core::row_ref<core::Invoice>(*first_source_id));
        // Two requests that took the same pair of rows in opposite order could each wait for the
        // other for ever; a common order rules that out.
        core::lock_rows_in_order(db, user.id, rows);
        // Read again under the lock: the first read served only to find the source's id, and the
        // invoice may have been changed or deleted since.
        auto invoice = core::load_owned_for_update<core::Invoice>(db, user.id, invoice_id);
        if (!invoice) return;
        invoice_history(db, user, "Vor Rechnung löschen: " + invoice->number, *invoice);
        const auto source_id = source_invoice_id(*invoice);
        if (source_id) {
            // Its source was read before the lock only when the link is still the same.
            if (source_id != first_source_id) {
                core::lock_rows_in_order(db, user.id, {core::row_ref<core::Invoice>(*source_id)});
            }
            auto source = core::load_owned_for_update<core::Invoice>(db, user.id, *source_id);
            // The source is touched only while it still names this invoice as its rest. If invoice
            // 30 is deleted but the source now names 31, its link stays; an id that is no integer
            // gives no value and so never matches.
            if (source && source->details.is_object() &&
                source->details.contains("remaining_invoice_id") &&
                core::safe_int(source->details["remaining_invoice_id"]) == invoice->id) {
                // The three members belong together and go together. Without the transferred
                // amount, the sync below counts the rest as the source's own again.
                for (const char* key : {"remaining_invoice_id", "remaining_invoice_number",
                                        "remaining_transferred_amount"}) {
                    source->details.erase(key);
                }
                sync_invoice_payment_status(*source, core::pdf_settings_for(db, user));
                core::save_record(db, *source);
            }
        }
        // In the same commit as the change to the source, so the source cannot go on naming a
        // deleted invoice, nor lose its link while the invoice remains.
        core::delete_record<core::Invoice>(db, invoice->id);
        db.commit();
    });
    return Response::redirect("/invoices");
}

}  // namespace

// The names are the keys by which handlers are found, so renaming one here needs the same change
// wherever routes are declared. Only the list passes extra parameters, those of
// document_list_params.
void bind_invoice_routes(core::RouteBindings& bindings) {
    bindings.bind("create_invoice_from_quote", {create_invoice_from_quote});
    bindings.bind("invoices_page", {invoices_page, document_list_params()});
    bindings.bind("invoice_detail", {invoice_detail});
    bindings.bind("create_remaining_invoice", {create_remaining_invoice});
    bindings.bind("add_invoice_payment", {add_invoice_payment});
    bindings.bind("delete_invoice_payment", {delete_invoice_payment});
    bindings.bind("update_invoice_due_date", {update_invoice_due_date});
    bindings.bind("update_invoice_status", {update_invoice_status});
    bindings.bind("delete_invoice", {delete_invoice});
}

}  // namespace zelmo::sales
