#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/core/records/models.h"
#include "app/sales/invoices/payment_status.h"

// The invoices made from other documents, built as records without number and id; the
// routes draw the number, store and commit.
namespace zelmo::sales {

// A copy of the quote: customer, title, net total and currency, the quote's details
// followed by quote_number, items, calculation_subtotal, due_date (today + 30 days)
// and no payments; status "Entwurf".
core::Invoice invoice_from_quote(const core::Quote& quote, std::chrono::year_month_day today);

// From a delivery note: the note's copied quote details, its rows and the first total
// that is stored (a stored 0 counts) of the quote's, the note's and the rows' sum.
core::Invoice invoice_from_delivery_note(const core::DeliveryNote& note,
                                         std::chrono::year_month_day today);

// Why the source's rest cannot go to a new invoice, or no value when it can; the invoice
// page offers the remaining-amount invoice only then.
std::optional<std::string> remaining_invoice_refusal(const core::Invoice& source,
                                                     const PaymentSummary& summary);

// Throws HttpError 400 with the reason when the source's rest cannot go to a new invoice.
void check_remaining_invoice_allowed(const core::Invoice& source, const PaymentSummary& summary);

// The new invoice over the open rest of the source, whose payable amount is exactly that
// rest (a rounding adjustment makes up the cent a net total cannot reach).
core::Invoice remaining_invoice_from(const core::Invoice& source, const PaymentSummary& summary,
                                     const core::PdfSettings& settings,
                                     std::chrono::year_month_day due_date);

// Notes on the source where its rest went.
void mark_rest_transferred(core::Invoice& source, const core::Invoice& remaining, double rest);

}  // namespace zelmo::sales
