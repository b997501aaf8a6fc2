/*
 * Works out how much of an invoice is paid and derives its status and due date. The
 * invoice_payment_summary overloads get the payable amount from invoice_payable_total and hand it
 * to summary_of_payable, which reads the payments, the transferred rest and the due date from the
 * details. The sync overloads then copy the resulting status into the invoice object in memory.
 * The functions that list payments share one id rule, so an id shown on a page finds the same
 * entry when the list is rewritten.
 */
#include "app/sales/invoices/payment_status.h"
#include "app/core/general/json_lookup.h"
#include "app/core/records/document_status.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/calculation/pricing/decimal_math.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/sales/invoices/invoice_totals.h"

namespace zelmo::sales {

namespace calc = zelmo::calculation;

using Json = nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// Keeps the last two digits, padded with a zero: 7 gives "07".
std::string two_digits(unsigned value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
}

// Details that are no object, a missing member and an unreadable value all count as 0, so callers
// need no check of their own.
double rounded_detail(const Json& details, const char* key) {
    if (!details.is_object()) return 0;
    auto it = details.find(key);
    if (it == details.end()) return 0;
    return core::round_money(core::safe_number(*it, 0.0));
}

}  // namespace

year_month_day local_today() { return core::local_today(); }

std::string iso_date(year_month_day date) {
    const int y = static_cast<int>(date.year());
    std::string text = std::to_string(y);
    while (text.size() < 4) text.insert(text.begin(), '0');
    return text + "-" + two_digits(static_cast<unsigned>(date.month())) + "-" +
           two_digits(static_cast<unsigned>(date.day()));
}

std::optional<year_month_day> iso_date_of(std::string_view text) {
    const auto time = core::restore_datetime_text(text);
    if (!time) return std::nullopt;
    // Rounding down to whole days drops the time of day, also for times before 1970, where plain
    // truncation would land on the following day.
    return year_month_day{floor<days>(*time)};
}

std::string PaymentSummary::due_date_iso() const { return iso_date(due_date); }

std::string PaymentSummary::due_date_label() const { return german_date(due_date); }

std::string german_date_of_text(std::string_view text) {
    const auto date = iso_date_of(text);
    return date ? german_date(*date) : std::string(text);
}

std::string german_date(year_month_day date) {
    const std::string iso = iso_date(date);
    // Cuts the ISO text apart: in "2026-03-31" the day starts at 8, the month at 5, and the year
    // is what precedes the last six characters.
    return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, iso.size() - 6);
}

Json PaymentSummary::to_json() const {
    Json rows = Json::array();
    for (const InvoicePayment& payment : payments) {
        rows.push_back({{"id", payment.id},
                        {"date", payment.date},
                        {"amount", payment.amount},
                        {"note", payment.note}});
    }
    return {{"status", status},
            {"payable", payable},
            {"paid", paid},
            {"transferred", transferred},
            {"outstanding_before_transfer", outstanding_before_transfer},
            {"outstanding", outstanding},
            {"due_date", due_date_iso()},
            {"due_date_label", due_date_label()},
            {"payments", std::move(rows)}};
}

namespace {

// An own id wins unless it is missing, unreadable or 0; then the position counts. A third entry
// without an id is shown as 3.
std::int64_t shown_id(const Json& entry, std::int64_t position) {
    auto id = entry.find("id");
    const std::optional<std::int64_t> stored =
        id == entry.end() ? std::nullopt : core::safe_int(*id);
    return stored && *stored != 0 ? *stored : position;
}

}  // namespace

Json payment_entries_with_ids(const Json& details) {
    Json entries = Json::array();
    if (!details.is_object()) return entries;
    auto list = details.find("payments");
    if (list == details.end() || !list->is_array()) return entries;
    std::int64_t position = 0;
    for (const Json& entry : *list) {
        // Counted before anything is skipped, here and in valid_invoice_payments alike. In a list
        // of a stray text and then a map without an id, the map has id 2 in both; counting later
        // in one of them would make the ids disagree.
        ++position;
        if (!entry.is_object()) continue;
        // Copies the whole entry, so members this code does not know survive a rewrite of the
        // list.
        Json kept = entry;
        kept["id"] = shown_id(entry, position);
        entries.push_back(std::move(kept));
    }
    return entries;
}

// Expects the list from payment_entries_with_ids, where position ids are already written in. On
// raw entries without ids it would return 1, which the first entry already shows as its position.
// Unreadable ids count as 0; ids 2 and 7 give 8.
std::int64_t next_payment_id(const Json& entries) {
    std::int64_t highest = 0;
    for (const Json& entry : entries) {
        auto id = entry.find("id");
        if (id != entry.end()) highest = std::max(highest, core::safe_int(*id).value_or(0));
    }
    return highest + 1;
}

std::vector<InvoicePayment> valid_invoice_payments(const Json& details) {
    std::vector<InvoicePayment> payments;
    if (!details.is_object()) return payments;
    auto list = details.find("payments");
    if (list == details.end() || !list->is_array()) return payments;
    std::int64_t position = 0;
    for (const Json& entry : *list) {
        ++position;
        if (!entry.is_object()) continue;
        auto amount_value = entry.find("amount");
        if (amount_value == entry.end()) continue;
        // Stays empty for null, booleans, lists and maps, and for text that parse_number cannot
        // read; such an entry is left out of the payments.
        std::optional<double> amount;
        if (amount_value->is_number()) {
            amount = amount_value->get<double>();
        } else if (amount_value->is_string()) {
            amount = core::parse_number(amount_value->get<std::string>());
        }
        if (!amount) continue;
        const double rounded = core::round_money(*amount);
        // The test follows the rounding, so 0.004 is dropped as 0.00. The isfinite check is needed
        // besides, because NaN passes a comparison with 0 and would spoil the sum.
        if (!std::isfinite(rounded) || rounded <= 0) continue;
        InvoicePayment payment;
        payment.id = shown_id(entry, position);
        payment.date = core::member_text(entry, "date");
        payment.amount = rounded;
        payment.note = core::member_text(entry, "note");
        payments.push_back(std::move(payment));
    }
    return payments;
}

namespace {

// Takes the payable amount and the day as arguments, so the settings and options overloads share
// one rule and the result does not depend on the clock.
PaymentSummary summary_of_payable(const core::Invoice& invoice, double payable,
                                  year_month_day today) {
    const Json& details = invoice.details;
    PaymentSummary summary;
    summary.payments = valid_invoice_payments(details);
    // In whole cents: a double sum of thousands of payments is off by cents near the limit.
    calc::CentSum sum;
    for (const InvoicePayment& payment : summary.payments) sum.add(payment.amount);
    summary.payable = payable;
    summary.paid = core::round_money(sum.value());
    // An overpayment leaves 0, not a negative rest: payable 100 and paid 120 give 0.
    summary.outstanding_before_transfer = std::max(
        0.0, core::round_money(calc::CentSum().add(summary.payable).add(-summary.paid).value()));
    // The transfer is held between 0 and what is still open. With payable 100, paid 60 and a
    // stored transfer of 50, 40 is open, 40 counts as transferred and 0 stays outstanding.
    summary.transferred =
        std::min(std::max(0.0, rounded_detail(details, "remaining_transferred_amount")),
                 summary.outstanding_before_transfer);
    summary.outstanding =
        std::max(0.0, core::round_money(calc::CentSum()
                                            .add(summary.outstanding_before_transfer)
                                            .add(-summary.transferred)
                                            .value()));

    std::optional<year_month_day> due;
    if (details.is_object()) {
        auto stored = details.find("due_date");
        if (stored != details.end() && !stored->is_null())
            due = iso_date_of(core::value_text(*stored));
    }
    // A missing, null or unreadable due date falls back to 30 calendar days after creation, or
    // after today when the invoice has no creation time. Created on 31.01.2026, it is due on
    // 02.03.2026.
    if (!due) {
        const sys_days created{invoice.created_at ? core::local_date(*invoice.created_at) : today};
        due = year_month_day{created + days{30}};
    }
    summary.due_date = *due;
    // Dates are compared as text, which follows the calendar for ISO dates. Stored ids may repeat,
    // so the stable sort keeps list order for entries equal in both.
    std::stable_sort(summary.payments.begin(), summary.payments.end(),
                     [](const InvoicePayment& a, const InvoicePayment& b) {
                         if (a.date != b.date) return a.date > b.date;
                         return a.id > b.id;
                     });

    // Strictly before today: an invoice due today is not overdue yet.
    const bool is_due = sys_days{*due} < sys_days{today};
    // The order of these branches is the rule. Cancelled comes first, so payments never revive
    // such an invoice. The draft test comes after the payment tests, so a draft with a part
    // payment becomes partly paid or overdue, and one with nothing to pay becomes paid. With
    // payable 100 and paid 40, a due date of yesterday gives overdue, today gives partly paid.
    // Other stored statuses have no influence.
    if (core::has_status(invoice.status, core::InvoiceStatus::cancelled)) {
        summary.status = core::status_text(core::InvoiceStatus::cancelled);
    } else if (summary.transferred > 0 && summary.outstanding <= SETTLED_EPSILON) {
        summary.status = core::status_text(core::InvoiceStatus::rest_transferred);
    } else if (summary.outstanding_before_transfer <= SETTLED_EPSILON) {
        summary.status = core::status_text(core::InvoiceStatus::paid);
    } else if (summary.paid > 0 && is_due) {
        summary.status = core::status_text(core::InvoiceStatus::overdue);
    } else if (summary.paid > 0) {
        summary.status = core::status_text(core::InvoiceStatus::partly_paid);
    } else if (core::has_status(invoice.status, core::InvoiceStatus::draft)) {
        summary.status = core::status_text(core::InvoiceStatus::draft);
    } else if (is_due) {
        summary.status = core::status_text(core::InvoiceStatus::overdue);
    } else {
        summary.status = core::status_text(core::InvoiceStatus::open);
    }
    return summary;
}

}  // namespace

PaymentSummary invoice_payment_summary(const core::Invoice& invoice,
                                       const core::PdfSettings& settings, year_month_day today) {
    return summary_of_payable(invoice, invoice_payable_total(invoice, settings), today);
}

PaymentSummary invoice_payment_summary(const core::Invoice& invoice,
                                       const core::PdfSettings& settings) {
    return invoice_payment_summary(invoice, settings, local_today());
}

PaymentSummary invoice_payment_summary(const core::Invoice& invoice, const Json& options,
                                       year_month_day today) {
    return summary_of_payable(invoice, invoice_payable_total(invoice, options), today);
}

PaymentSummary sync_invoice_payment_status(core::Invoice& invoice,
                                           const core::PdfSettings& settings) {
    PaymentSummary summary = invoice_payment_summary(invoice, settings);
    if (summary.status != invoice.status) invoice.status = summary.status;
    return summary;
}

// With the day passed in, a run over several invoices judges them all by one date, even across
// midnight.
PaymentSummary sync_invoice_payment_status(core::Invoice& invoice, const Json& options,
                                           year_month_day today) {
    PaymentSummary summary = invoice_payment_summary(invoice, options, today);
    if (summary.status != invoice.status) invoice.status = summary.status;
    return summary;
}

}  // namespace zelmo::sales
