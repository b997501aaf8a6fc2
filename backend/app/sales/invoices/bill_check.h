#pragma once

#include <functional>
#include <string>

#include "app/core/records/models.h"

namespace zelmo::sales {

// Document rendering knows whether an invoice's QR bill can be made; the assembly
// registers the check, so that the invoice page warns before the PDF is sent.
using InvoiceBillProblem =
    std::function<std::string(const core::Invoice& invoice, const core::PdfSettings& settings)>;
void set_invoice_bill_problem(InvoiceBillProblem check);

// Why the invoice's PDF carries no payable bill ("PLZ des Zahlungsempfängers fehlt.");
// empty when it has none to make or it is fine, and when no check is registered.
std::string invoice_bill_problem(const core::Invoice& invoice, const core::PdfSettings& settings);

// What the invoice's QR bill leaves out or shortens of the customer's name and address
// ("Hinweis zum QR-Zahlteil: ..."); empty for an ordinary address, without a bill, and
// when no check is registered.
void set_invoice_bill_notice(InvoiceBillProblem check);
std::string invoice_bill_notice(const core::Invoice& invoice, const core::PdfSettings& settings);

}  // namespace zelmo::sales
