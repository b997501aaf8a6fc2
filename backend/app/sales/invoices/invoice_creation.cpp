/*
 * Builds draft invoices in memory from a quote, a delivery note or the unpaid rest of another
 * invoice. Each builder copies the source's details, overwrites the members that belong to the new
 * invoice and starts with an empty payment list, leaving the source itself unchanged. For a rest,
 * the caller first checks that it may be transferred, then builds the new invoice, and marks the
 * source once the new one has its id and number. Nothing here stores or commits.
 */
#include "app/sales/invoices/invoice_creation.h"
#include "app/core/general/json_lookup.h"
#include "app/core/records/document_status.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/calculation/pricing/decimal_math.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/sales/document_conversion.h"
#include "app/sales/invoices/invoice_totals.h"

namespace zelmo::sales {

namespace calc = zelmo::calculation;

using Json = nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// Lives as long as the program, so that map_of can return a reference to it.
const Json EMPTY_MAP = Json::object();

// Returns a reference into the argument, so the value passed in must outlive the use of the
// result; a temporary object would leave it dangling.
const Json& map_of(const Json& value) { return value.is_object() ? value : EMPTY_MAP; }

// A stored total: present, not null or empty, and readable as a number.
std::optional<double> stored_total(const Json& map) {
    const Json* value = core::json_member(map, "total");
    if (value == nullptr || value->is_null() || value->is_boolean()) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) {
        const std::string text = value->get<std::string>();
        if (core::strip_whitespace(text).empty()) return std::nullopt;
        // NaN serves as the fallback because 0 is a valid stored total: the text "0" gives 0,
        // while an unreadable text gives no value and lets the caller try its next source.
        const double missing = std::numeric_limits<double>::quiet_NaN();
        const double read = core::safe_number_text(text, missing);
        if (std::isnan(read)) return std::nullopt;
        return read;
    }
    return std::nullopt;
}

std::string non_empty_text(const Json& map, const char* key) {
    const Json* value = core::json_member(map, key);
    if (value == nullptr || value->is_null()) return "";
    return core::value_text(*value);
}

Json rows_of(const Json& details) {
    const Json* items = core::json_member(details, "items");
    return items != nullptr && items->is_array() ? *items : Json::array();
}

// Counts calendar days rather than a month: 31 January 2024 gives 1 March 2024. Going through
// sys_days carries the date over month and year ends.
std::string due_in_30_days(year_month_day today) {
    return iso_date(year_month_day{sys_days{today} + days{30}});
}

}  // namespace

core::Invoice invoice_from_quote(const core::Quote& quote, year_month_day today) {
    core::Invoice invoice = document_from<core::Invoice>(quote);
    invoice.status = core::status_text(core::InvoiceStatus::draft);
    invoice.total = quote.total;
    invoice.currency = quote.currency;
    // A copy, so the members set below do not reach the quote. Members already present under the
    // same keys are replaced.
    Json details = map_of(quote.details);
    details["quote_number"] = quote.number;
    details["items"] = quote.items.is_array() ? quote.items : Json::array();
    // A stored subtotal of 0 is kept; only a missing or null one is replaced by the quote's total.
    const Json* subtotal = core::json_member(quote.details, "calculation_subtotal");
    details["calculation_subtotal"] =
        subtotal != nullptr && !subtotal->is_null() ? *subtotal : Json(quote.total);
    details["due_date"] = due_in_30_days(today);
    details["payments"] = Json::array();
    invoice.details = std::move(details);
    return invoice;
}

core::Invoice invoice_from_delivery_note(const core::DeliveryNote& note, year_month_day today) {
    const Json& note_details = map_of(note.details);
    const Json* copied = core::json_member(note_details, "quote_details");
    // Both branches are lasting objects, so this binds to the note's own data or to the empty map
    // without a copy.
    const Json& quote_details = copied != nullptr ? map_of(*copied) : EMPTY_MAP;
    const Json rows = rows_of(note_details);

    core::Invoice invoice = document_from<core::Invoice>(note);
    invoice.delivery_note_id = note.id;
    invoice.status = core::status_text(core::InvoiceStatus::draft);
    // The first readable total wins, even when it is 0. With an empty text in the quote details
    // and 120 in the note's, the invoice gets 120 and the rows are not added up.
    if (auto total = stored_total(quote_details)) {
        invoice.total = *total;
    } else if (auto own = stored_total(note_details)) {
        invoice.total = *own;
    } else {
        calc::DecimalSum sum;
        for (const Json& row : rows) {
            // Rows without a line total are passed over, and one that cannot be read adds 0.
            if (const Json* line = core::json_member(row, "line_total"))
                sum.add(core::safe_number(*line, 0.0));
        }
        invoice.total = sum.value();
    }
    invoice.currency = non_empty_text(quote_details, "currency");
    if (invoice.currency.empty()) invoice.currency = non_empty_text(note_details, "currency");
    if (invoice.currency.empty()) invoice.currency = "CHF";

    // Starts from the copied quote details, not from the note's own, so other members of the note
    // do not carry over unless they are set below.
    Json details = quote_details;
    details["delivery_number"] = note.number;
    // Taken from the note even when the copied quote details hold the same key; it becomes an
    // empty text when the note has none.
    details["quote_number"] = non_empty_text(note_details, "quote_number");
    details["items"] = rows;
    details["due_date"] = due_in_30_days(today);
    details["payments"] = Json::array();
    invoice.details = std::move(details);
    return invoice;
}

std::optional<std::string> remaining_invoice_refusal(const core::Invoice& source,
                                                     const PaymentSummary& summary) {
    if (core::has_status(source.status, core::InvoiceStatus::cancelled)) {
        return "Aus einer stornierten Rechnung kann keine Restbetragsrechnung erstellt werden.";
    }
    // Needs a real part payment: nothing paid is refused, and so is a rest no larger than the
    // settlement tolerance.
    if (summary.paid <= 0 || summary.outstanding_before_transfer <= SETTLED_EPSILON) {
        return "Eine Restbetragsrechnung ist nur bei einer Teilzahlung möglich.";
    }
    // The key alone is enough, whatever its value. mark_rest_transferred sets it, so a second
    // transfer from the same source is refused.
    if (core::json_member(source.details, "remaining_invoice_id") != nullptr ||
        summary.transferred > 0) {
        return "Der Restbetrag wurde bereits auf eine neue Rechnung übertragen.";
    }
    return std::nullopt;
}

void check_remaining_invoice_allowed(const core::Invoice& source, const PaymentSummary& summary) {
    if (auto refusal = remaining_invoice_refusal(source, summary)) {
        throw core::HttpError(400, *refusal);
    }
}

core::Invoice remaining_invoice_from(const core::Invoice& source, const PaymentSummary& summary,
                                     const core::PdfSettings& settings, year_month_day due_date) {
    const double rest = summary.outstanding_before_transfer;
    Json pricing = map_of(source.details);
    // The source's own rounding adjustment must not enter the calculation, since a new one is
    // worked out for this rest. Erasing by key needs an object, which map_of ensures.
    pricing.erase("rounding_adjustment_amount");
    pricing.erase("rounding_adjustment_label");
    const double net = net_total_for_payable(rest, pricing, settings);
    const double regular = payable_total_for_net(net, pricing, settings);
    // What the net amount misses of the rest after the way back to a payable amount. If the rest
    // is 100.00 and the net leads to 99.99, the adjustment is 0.01; it can also be negative.
    const double adjustment = core::round_money(rest - regular);

    core::Invoice invoice = document_from<core::Invoice>(source);
    invoice.delivery_note_id = source.delivery_note_id;
    invoice.title = "Restbetrag " + source.title;
    invoice.status = core::status_text(core::InvoiceStatus::draft);
    invoice.total = net;
    invoice.currency = source.currency;

    Json details = map_of(source.details);
    // The transfer marks have to go as well: a copied remaining_invoice_id would make
    // remaining_invoice_refusal turn down a later rest of the new invoice.
    for (const char* key : {"payments", "remaining_invoice_id", "remaining_invoice_number",
                            "remaining_transferred_amount", "rounding_adjustment_amount",
                            "rounding_adjustment_label"}) {
        details.erase(key);
    }
    const std::string subject = "Restbetrag aus Rechnung " + source.number;
    details["source_invoice_id"] = source.id;
    details["source_invoice_number"] = source.number;
    details["subject"] = subject;
    // One row stands for the whole rest. With quantity 1, its unit price, its line total, the
    // subtotal below and the invoice total are all the same net amount.
    details["items"] =
        Json::array({{{"item_kind", "article"},
                      {"name", subject},
                      {"description", "Offener Betrag nach Teilzahlung von " +
                                          core::format_money(summary.paid, source.currency) + "."},
                      {"quantity", 1},
                      {"unit_label", "Position"},
                      {"unit_price", net},
                      {"line_total", net},
                      {"components", Json::array()}}});
    details["calculation_subtotal"] = net;
    // Cleared so that an adjustment copied from the source does not appear beside a row that
    // already carries the full net amount.
    details["global_adjustment_amount"] = 0;
    details["global_adjustment_label"] = "";
    details["rounding_adjustment_amount"] = adjustment;
    details["rounding_adjustment_label"] = "Rundungsausgleich";
    details["payment_terms"] = "30 Tage netto";
    details["due_date"] = iso_date(due_date);
    details["payments"] = Json::array();
    invoice.details = std::move(details);
    return invoice;
}

// Call it after the new invoice has been numbered and stored, because its id and number are copied
// here. It changes only the record in memory, so the caller still has to save the source.
void mark_rest_transferred(core::Invoice& source, const core::Invoice& remaining, double rest) {
    if (!source.details.is_object()) source.details = Json::object();
    source.details["remaining_invoice_id"] = remaining.id;
    source.details["remaining_invoice_number"] = remaining.number;
    source.details["remaining_transferred_amount"] = rest;
}

}  // namespace zelmo::sales
