#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/core/records/models.h"

// The one payable rule of the sales documents: the invoice summary, the QR bill
// and the payment status all read the amount from here, so paying the printed
// amount settles the invoice exactly.
namespace zelmo::sales {

struct InvoiceTax {
    std::string mode;     // "vat_registered" or "not_vat"
    double rate = 8.1;    // percent
    double subtotal = 0;  // the net total rounded to two decimals
    double tax = 0;
};

// Tax mode and rate from the document's details, else from the options.
InvoiceTax invoice_tax(double net_total, const nlohmann::ordered_json& details,
                       const nlohmann::ordered_json& options);
// The details' rounding adjustment, rounded to two decimals (0 when unset).
double rounding_adjustment(const nlohmann::ordered_json& details);
// The net total is rounded before the tax is added, so the printed rows always
// add up; the rounding adjustment comes last.
double payable_total_for_net(double net_total, const nlohmann::ordered_json& details,
                             const nlohmann::ordered_json& options);

// The invoice options of the owner's PDF settings (the sales documents always price
// with these, whatever type a document is).
nlohmann::ordered_json invoice_options(const core::PdfSettings& settings);

struct InvoiceTaxConfig {
    bool applies = false;
    double rate = 8.1;  // percent, at least 0
};
// Tax applies when show_tax is on, the mode is not "not_vat" and the rate is above 0.
InvoiceTaxConfig invoice_tax_config(const nlohmann::ordered_json& details,
                                    const nlohmann::ordered_json& options);
InvoiceTaxConfig invoice_tax_config(const nlohmann::ordered_json& details,
                                    const core::PdfSettings& settings);

double payable_total_for_net(double net_total, const nlohmann::ordered_json& details,
                             const core::PdfSettings& settings);
double invoice_payable_total(const core::Invoice& invoice, const core::PdfSettings& settings);
// The same with the options worked out beforehand (invoice_options).
double invoice_payable_total(const core::Invoice& invoice, const nlohmann::ordered_json& options);

// The net total in whole cents whose payable amount comes nearest the wanted one: of
// equally near nets the one nearer the back-calculated estimate, then the smaller. The
// details' own rounding adjustment counts; callers that want a fresh one remove it.
double net_total_for_payable(double payable, const nlohmann::ordered_json& details,
                             const nlohmann::ordered_json& options);
double net_total_for_payable(double payable, const nlohmann::ordered_json& details,
                             const core::PdfSettings& settings);

}  // namespace zelmo::sales
