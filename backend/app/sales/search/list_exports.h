#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"

namespace zelmo::sales {

// The CSV lists of the quote, work-order and invoice pages: a header row and one row
// per document, in the order given. Text cells pass through core::csv_safe_cell, so no
// cell can start a spreadsheet formula; numbers stay numbers, no value is empty.
using CsvRows = std::vector<std::vector<nlohmann::ordered_json>>;

extern const std::vector<std::string> QUOTE_CSV_HEADINGS;
extern const std::vector<std::string> WORK_ORDER_CSV_HEADINGS;
extern const std::vector<std::string> INVOICE_CSV_HEADINGS;

CsvRows quote_csv_rows(const std::vector<core::Quote>& quotes);
CsvRows work_order_csv_rows(const std::vector<core::WorkOrder>& orders);
CsvRows invoice_csv_rows(const std::vector<core::Invoice>& invoices);

// "2026-03-05 14:07:09", empty without a time.
std::string csv_created_text(const std::optional<core::DateTime>& created_at);

}  // namespace zelmo::sales
