#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/core/records/document_records.h"
#include "app/core/records/settings_records.h"

// The quote, invoice, work-order and delivery-note PDFs. They take the stored record and
// the owner's PDF settings (absent: built-in options) as values, price nothing
// and return the bytes of the PDF.
namespace zelmo::rendering::pdf {

std::string quote_pdf(const core::Quote& quote, const core::PdfSettings* settings);
std::string work_order_pdf(const core::WorkOrder& order, const core::PdfSettings* settings);
// The delivery note shows the day it is rendered (local date unless given).
std::string delivery_note_pdf(const core::DeliveryNote& note, const core::PdfSettings* settings,
                              std::optional<std::chrono::year_month_day> today = std::nullopt);

// The invoice; with an IBAN option its last page carries the QR bill alone.
std::string invoice_pdf(const core::Invoice& invoice, const core::PdfSettings* settings);

// dd.mm.yyyy
std::string date_label(std::chrono::year_month_day day);

}  // namespace zelmo::rendering::pdf
