#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/rendering/pdf/frame.h"

// Value-added tax, payable total and the summary table below the positions.
namespace zelmo::rendering::pdf {

struct TaxValues {
    std::string mode;
    double rate = 8.1;
    double subtotal = 0;  // the net total rounded to two decimals
    double tax = 0;
};
TaxValues tax_values(double total, const Json& details, const Json& options);
double rounding_adjustment(const Json& details);
// The sales documents' payable rule (sales/invoices/invoice_totals.h).
double payable_total(double total, const Json& details, const Json& options);

struct SummaryRow {
    std::string label;
    std::string amount;
};
std::vector<SummaryRow> summary_rows(double total, std::string_view currency, const Json& details,
                                     const Json& options);
// `after`: rows below the total (an invoice's paid and open amounts); the last row
// is set bold.
std::unique_ptr<Table> summary_table(double total, std::string_view currency, const Json& details,
                                     const Json& options, const DocumentFont& font,
                                     double table_size, const std::vector<SummaryRow>& after = {});

}  // namespace zelmo::rendering::pdf
