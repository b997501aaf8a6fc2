#pragma once

#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace zelmo::sales
