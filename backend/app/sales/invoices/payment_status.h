#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// What a customer has paid of an invoice and what its status is therefore.
namespace zelmo::sales {

struct InvoicePayment {
    std::int64_t id = 0;
    std::string date;
    double amount = 0;
    std::string note;
};

struct PaymentSummary {
    std::string status;
    double payable = 0;
    double paid = 0;
    double transferred = 0;
    double outstanding_before_transfer = 0;
    double outstanding = 0;
    std::chrono::year_month_day due_date{};
    std::vector<InvoicePayment> payments;  // newest (date, id) first

    std::string due_date_iso() const;    // 2026-03-31
    std::string due_date_label() const;  // 31.03.2026
    // status, payable, paid, transferred, outstanding_before_transfer, outstanding,
    // due_date, due_date_label, payments ({id, date, amount, note}), in this order.
    nlohmann::ordered_json to_json() const;
};

// Amounts within half a cent of zero count as settled.
inline constexpr double SETTLED_EPSILON = 0.005;

// The local calendar date.
std::chrono::year_month_day local_today();
std::string iso_date(std::chrono::year_month_day date);
// "01.03.2026": the date as every page shows it.
std::string german_date(std::chrono::year_month_day date);
// The same of a stored ISO date or date-time text; any other text as it stands.
std::string german_date_of_text(std::string_view text);
// The date part of an ISO date or date-time text, or no value.
std::optional<std::chrono::year_month_day> iso_date_of(std::string_view text);

// The payments that count: map entries with an amount that reads as a number and is
// above 0 after rounding to cents; an entry without an id (or id 0) has its list
// position (from 1, every entry counted) as id. In list order.
std::vector<InvoicePayment> valid_invoice_payments(const nlohmann::ordered_json& details);

// The stored payment entries that are maps, each carrying the id it is shown and
// deleted by (its own, else its list position), so rewriting the list never moves an id.
nlohmann::ordered_json payment_entries_with_ids(const nlohmann::ordered_json& details);
// One above the highest id of those entries (1 for none).
std::int64_t next_payment_id(const nlohmann::ordered_json& entries);

// Of the invoice's details it reads only the members PAYMENT_SUMMARY_DETAILS (the invoice
// list reads no others): add any further member the rule comes to read there.
inline constexpr std::array<std::string_view, 6> PAYMENT_SUMMARY_DETAILS{
    "payments", "remaining_transferred_amount", "due_date", "tax_mode",
    "tax_rate", "rounding_adjustment_amount"};
PaymentSummary invoice_payment_summary(const core::Invoice& invoice,
                                       const core::PdfSettings& settings,
                                       std::chrono::year_month_day today);
PaymentSummary invoice_payment_summary(const core::Invoice& invoice,
                                       const core::PdfSettings& settings);

// The same with the settings' invoice options worked out beforehand (invoice_options), for
// a list that works out many invoices of one owner.
PaymentSummary invoice_payment_summary(const core::Invoice& invoice,
                                       const nlohmann::ordered_json& options,
                                       std::chrono::year_month_day today);

// Sets the invoice's status to the summary's when they differ; stores nothing.
PaymentSummary sync_invoice_payment_status(core::Invoice& invoice,
                                           const core::PdfSettings& settings);
PaymentSummary sync_invoice_payment_status(core::Invoice& invoice,
                                           const nlohmann::ordered_json& options,
                                           std::chrono::year_month_day today);

}  // namespace zelmo::sales
