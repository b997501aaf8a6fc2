#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/records/document_records.h"
#include "app/rendering/pdf/frame.h"
#include "app/rendering/qr_bill/payload.h"

// The receipt (62 mm) and the payment part (148 mm) on the bottom 105 mm of an
// invoice's last page, with the sections, headings and sizes the Swiss QR bill
// prescribes. Millimetres from the page's top-left corner unless said otherwise.
namespace zelmo::rendering::qr_bill {

using Json = pdf::Json;

inline constexpr double BILL_TOP = 297 - 105;  // the separator line
inline constexpr double RECEIPT_WIDTH = 62;
inline constexpr double QR_LEFT = 67;  // the modules, without the quiet zone
inline constexpr double QR_TOP = BILL_TOP + 17;
inline constexpr double QR_SIZE = 46;
inline constexpr double QR_QUIET_ZONE = 5;

// What the invoice asks for: a bill for its open amount, or the line it shows
// instead (cancelled, paid, rest carried over, nothing to pay).
struct BillDecision {
    bool has_bill = false;
    double amount = 0;   // the open amount
    double paid = 0;     // the payments so far
    std::string notice;  // when there is no bill
};
BillDecision bill_decision(const core::Invoice& invoice, const core::PdfSettings* settings);

// Why the invoice's PDF would carry a bill that cannot be paid ("IBAN ist ungültig.",
// "PLZ des Zahlungsempfängers fehlt.", ...); empty when its bill is fine or when it
// has none (no IBAN, paid, cancelled).
std::string bill_problem(const core::Invoice& invoice, const core::PdfSettings* settings);
// "Hinweis zum QR-Zahlteil: " and what the invoice's bill leaves out or shortens of
// the customer's name and address; empty when it has no bill or leaves nothing out.
std::string bill_notice(const core::Invoice& invoice, const core::PdfSettings* settings);

// The end of an invoice's story when the options hold an IBAN: a page break and
// the bill, or the decision's notice line.
void append_bill(pdf::Story& story, const Json& options, const core::Invoice& invoice,
                 const core::PdfSettings* settings, const pdf::Styles& styles);

// "CH44 3199 9123 0008 8901 2".
std::string formatted_iban(std::string_view iban);
// QRR in blocks of 2 and 5 x 5 digits, SCOR in blocks of four; empty for NON.
std::string formatted_reference(const ReferenceFields& reference);
// "3 499.33": a blank between thousands.
std::string formatted_amount(double amount);
// Name, street with house number, postal code and town (with the country code
// in front outside Switzerland).
std::vector<std::string> party_lines(const StructuredAddress& party);

// Draws the bill for `amount`; an impossible bill prints its reason instead of
// the sections and the code.
void draw_swiss_qr_bill(cairo_t* cr, const Json& options, const core::Invoice& invoice,
                        double amount);

}  // namespace zelmo::rendering::qr_bill
