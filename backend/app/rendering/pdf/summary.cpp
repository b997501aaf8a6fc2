/*
 * Turns a net total and a document's details and options into the labelled amounts below the
 * positions, and lays them out as a two-column table. The tax, rounding and payable figures come
 * from the sales module, and summary_rows has all three before it chooses its first row. The
 * options then decide which rows appear and how they are worded. summary_table puts an optional
 * header before those rows and the caller's own rows after them, and marks the money cells so that
 * the table can fit their column to the page.
 */
#include "app/rendering/pdf/summary.h"
#include "app/core/general/json_lookup.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"
#include "app/rendering/pdf/position_tables.h"
#include "app/sales/invoices/invoice_totals.h"

namespace zelmo::rendering::pdf {

TaxValues tax_values(double total, const Json& details, const Json& options) {
    const sales::InvoiceTax tax = sales::invoice_tax(total, details, options);
    // The braces fill TaxValues by position, so this order must follow the struct's member order;
    // rate, subtotal and tax are all doubles, and a swap would still compile.
    return {tax.mode, tax.rate, tax.subtotal, tax.tax};
}

double rounding_adjustment(const Json& details) { return sales::rounding_adjustment(details); }

double payable_total(double total, const Json& details, const Json& options) {
    return sales::payable_total_for_net(total, details, options);
}

std::vector<SummaryRow> summary_rows(double total, std::string_view currency, const Json& details,
                                     const Json& options) {
    std::vector<SummaryRow> rows;
    const TaxValues tax = tax_values(total, details, options);
    const double adjustment = rounding_adjustment(details);
    const double payable = payable_total(total, details, options);
    if (option_on(options, "show_global_adjustments_pdf")) {
        const Json* subtotal = core::json_member(details, "calculation_subtotal");
        const Json* amount = core::json_member(details, "global_adjustment_amount");
        // is_unset runs before the pointers are followed, since a missing key yields no value to
        // read.
        if (!core::is_unset(subtotal) && !core::is_unset(amount)) {
            const auto s = core::json_number(*subtotal);
            const auto a = core::json_number(*amount);
            // Both rows appear together or not at all: an unreadable number or an adjustment of
            // exactly 0 drops the pair.
            if (s && a && *a != 0) {
                const Json* given = core::json_member(details, "global_adjustment_label");
                std::string label = given == nullptr ? std::string() : core::value_text(*given);
                if (label.empty()) label = "Anpassung Gesamtpreis";
                rows.push_back({"Zwischentotal Positionen", money(*s, currency)});
                rows.push_back({label, money(*a, currency)});
            }
        }
    }
    const bool show_subtotal = option_on(options, "show_summary_subtotal_pdf");
    const bool show_tax_row = option_on(options, "show_summary_tax_pdf");
    const bool show_total = option_on(options, "show_summary_total_pdf");
    if (show_subtotal) rows.push_back({"Zwischentotal exkl. MWST", money(tax.subtotal, currency)});
    // Shared by the three tax cases below. Each calls it only for an adjustment other than 0 and
    // only while the tax row is shown, so the option for the tax row governs this row as well.
    auto rounding_row = [&] {
        const Json* label = core::json_member(details, "rounding_adjustment_label");
        std::string text = label == nullptr ? std::string() : core::value_text(*label);
        if (text.empty()) text = "Rundungsausgleich";
        rows.push_back({text, money(adjustment, currency)});
    };
    if (option_on(options, "show_tax") && tax.mode == "not_vat") {
        if (show_tax_row)
            rows.push_back({"MWST", "Nicht MWST-pflichtig. Preise ohne MWST-Ausweis."});
        if (show_tax_row && adjustment != 0) rounding_row();
        if (show_total) rows.push_back({"Total", money(payable, currency)});
    } else if (option_on(options, "show_tax")) {
        if (show_tax_row) {
            char rate[32];
            // One decimal and a literal percent sign: a rate of 8.1 gives "MWST 8.1 %".
            std::snprintf(rate, sizeof rate, "MWST %.1f %%", tax.rate);
            rows.push_back({rate, money(tax.tax, currency)});
            if (adjustment != 0) rounding_row();
        }
        if (show_total) rows.push_back({"Total inkl. MWST", money(payable, currency)});
    } else {
        if (show_tax_row && adjustment != 0) rounding_row();
        if (show_total) rows.push_back({"Total", money(payable, currency)});
    }
    return rows;
}

namespace {

// The summary block's width, held inside the right margin from where the table starts.
double printable_summary_width_mm(const Json& options) {
    const double x = content_start_x(options) + summary_extra_indent(options) / MM;
    // The 20 mm minimum is applied last and so wins over the right margin. With a start at 110 and
    // a right margin of 20, 210 - 20 - 110 leaves 80, and a configured 87 becomes 80; with a start
    // at 180 only 10 would be left, and the result is 20.
    return std::max(20.0,
                    std::min(summary_width_mm(options), 210.0 - page_margin_right(options) - x));
}

}  // namespace

std::unique_ptr<Table> summary_table(double total, std::string_view currency, const Json& details,
                                     const Json& options, const DocumentFont& font,
                                     double table_size, const std::vector<SummaryRow>& after) {
    const bool header = option_on(options, "show_summary_table_header");
    auto summary = summary_rows(total, currency, details, options);
    summary.insert(summary.end(), after.begin(), after.end());
    std::vector<Row> rows;
    auto row_of = [](std::string a, std::string b) {
        Row row(2);
        row[0].text = std::move(a);
        row[1].text = std::move(b);
        return row;
    };
    if (header) rows.push_back(row_of("Beschreibung", "Betrag"));
    for (const auto& r : summary) {
        // Money texts begin with the currency code; the not-VAT notice is no amount.
        const bool amount = r.amount.rfind(std::string(currency) + " ", 0) == 0;
        rows.push_back(row_of(r.label, r.amount));
        rows.back()[1].amount = amount;
    }
    // With every row switched off and no header, one blank row keeps the table from being empty.
    if (rows.empty()) rows.push_back(row_of("", ""));
    // The table keeps the pointer to the font set, which therefore has to outlive it.
    auto table = std::make_unique<Table>(
        std::move(rows), scaled_column_widths({62, 25}, printable_summary_width_mm(options)),
        &font.fonts());
    // Amounts stay readable: the column widens before they are set smaller than 8 pt.
    table->fit_amounts(1, 0, 8);
    apply_table_style(*table, options, table_size, {1, false, header});
    // Bold is set after apply_table_style so that nothing there can undo it, and before the first
    // measuring, so the amount column is fitted to the wider bold text. The check on summary keeps
    // a lone header or blank row out of this.
    if (!summary.empty()) {
        for (Cell& cell : table->rows().back()) cell.style.bold = true;
    }
    return table;
}

}  // namespace zelmo::rendering::pdf
