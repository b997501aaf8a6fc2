/*
 * Tests the arithmetic between an invoice's net and the amount to be paid, as tables of named
 * cases. Forward, the net is rounded to cents, tax is added where it applies, and the rounding
 * adjustment comes last; backward, a net is found for a wanted payable. Tax values come from the
 * invoice's details first, then from the options, then from a built-in rate of 8.1. The same rules
 * are tried through bare options, whole settings and an invoice, and the last test feeds forward
 * results into the backward function.
 */
#include "app/sales/invoices/invoice_totals.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelmo::sales {
namespace {

using Json = nlohmann::ordered_json;

TEST(InvoiceTotals, PayableForNet) {
    struct Case {
        const char* name;
        double net;
        Json details;
        Json options;
        double payable;
    };
    // A rate stored as text is read as a number: "7.7" in the details beats 2.6 in the options and
    // gives 107.70. An adjustment may have more than two decimals, yet the payable ends in whole
    // cents: 108.10 - 0.104 gives 108.00.
    const Case cases[] = {
        {"built-in rate", 100, Json::object(), Json::object(), 108.10},
        {"rounded net before the tax", 2.675, Json::object(), Json::object(), 2.89},
        {"rate of the details over the options",
         100,
         {{"tax_rate", "7.7"}},
         {{"tax_rate", 2.6}},
         107.70},
        {"empty detail takes the option", 100, {{"tax_rate", ""}}, {{"tax_rate", 2.6}}, 102.60},
        {"not VAT registered", 1234.5, {{"tax_mode", "not_vat"}}, Json::object(), 1234.50},
        {"mode from the options", 50, Json::object(), {{"tax_mode", "not_vat"}}, 50},
        {"tax hidden: no tax added", 100, Json::object(), {{"show_tax", false}}, 100},
        {"negative rate adds nothing", 100, {{"tax_rate", -5}}, Json::object(), 100},
        {"rounding adjustment last",
         100,
         {{"rounding_adjustment_amount", -0.104}},
         Json::object(),
         108.0},
        {"unreadable adjustment",
         100,
         {{"rounding_adjustment_amount", "x"}},
         Json::object(),
         108.10},
    };
    for (const Case& c : cases) {
        // The tolerance forgives the binary form of decimals but is far too small to hide a wrong
        // cent.
        EXPECT_NEAR(payable_total_for_net(c.net, c.details, c.options), c.payable, 1e-9) << c.name;
    }
    // The total alone does not show where rounding happened, so the parts are checked too: 2.675
    // is slightly below the half in binary and becomes 2.67, its tax of 0.21627 becomes 0.22, and
    // the sum is 2.89.
    const InvoiceTax tax = invoice_tax(2.675, Json::object(), Json::object());
    EXPECT_EQ(tax.mode, "vat_registered");
    EXPECT_DOUBLE_EQ(tax.subtotal, 2.67);
    EXPECT_DOUBLE_EQ(tax.tax, 0.22);
}

core::PdfSettings settings_with(Json options) {
    core::PdfSettings settings;
    settings.document_options = std::move(options);
    return settings;
}

TEST(InvoiceTotals, PayableWithTheOwnersInvoiceOptions) {
    struct Case {
        const char* name;
        double net;
        Json details;
        Json options;
        double payable;
    };
    // An exact tie goes to the even cent: 1.125 becomes 1.12, its tax 0.09072 becomes 0.09,
    // together 1.21; rounding the tie up would give 1.22. A rate in the invoice profile beats the
    // one at the top level, and the quote profile's 0 must not leak in.
    const Case cases[] = {
        {"net 100 at the built-in 8.1 %", 100, Json::object(), Json::object(), 108.10},
        {"adjustment of -0.03",
         100,
         {{"rounding_adjustment_amount", -0.03}},
         Json::object(),
         108.07},
        {"10.005 lies above the half", 10.005, Json::object(), Json::object(), 10.82},
        {"2.675 lies below the half", 2.675, Json::object(), Json::object(), 2.89},
        {"1.125 is an exact tie: even cent", 1.125, Json::object(), Json::object(), 1.21},
        {"not VAT registered", 2.675, {{"tax_mode", "not_vat"}}, Json::object(), 2.67},
        {"rate 0", 1.125, {{"tax_rate", 0}}, {{"tax_rate", 7.7}}, 1.12},
        {"show_tax off", 10.005, Json::object(), {{"show_tax", false}}, 10.01},
        {"the invoice profile decides",
         100,
         Json::object(),
         {{"tax_rate", 8.1},
          {"document_profiles", {{"invoice", {{"tax_rate", 2.6}}}, {"quote", {{"tax_rate", 0}}}}}},
         102.60},
        {"unreadable rate counts as 8.1", 100, {{"tax_rate", "viel"}}, Json::object(), 108.10},
    };
    for (const Case& c : cases) {
        const core::PdfSettings settings = settings_with(c.options);
        EXPECT_NEAR(payable_total_for_net(c.net, c.details, settings), c.payable, 1e-9) << c.name;
        // The same case through an invoice, whose total holds the net and not the payable.
        core::Invoice invoice;
        invoice.total = c.net;
        invoice.details = c.details;
        EXPECT_NEAR(invoice_payable_total(invoice, settings), c.payable, 1e-9) << c.name;
    }
}

TEST(InvoiceTotals, TaxConfiguration) {
    struct Case {
        const char* name;
        Json details;
        Json options;
        bool applies;
        double rate;
    };
    // The two answers are separate: not_vat and a hidden tax switch the tax off but leave the rate
    // at 8.1. A stored 0 is a real choice, so the 7.7 of the options does not replace it.
    const Case cases[] = {
        {"defaults", Json::object(), Json::object(), true, 8.1},
        {"stored 0 counts", {{"tax_rate", 0}}, {{"tax_rate", 7.7}}, false, 0},
        {"empty detail takes the option", {{"tax_rate", ""}}, {{"tax_rate", 7.7}}, true, 7.7},
        {"negative rate reads 0", {{"tax_rate", -3}}, Json::object(), false, 0},
        {"not_vat", {{"tax_mode", "not_vat"}}, Json::object(), false, 8.1},
        {"empty mode takes the option", {{"tax_mode", ""}}, {{"tax_mode", "not_vat"}}, false, 8.1},
        {"tax hidden", Json::object(), {{"show_tax", false}}, false, 8.1},
    };
    for (const Case& c : cases) {
        const InvoiceTaxConfig config = invoice_tax_config(c.details, settings_with(c.options));
        EXPECT_EQ(config.applies, c.applies) << c.name;
        EXPECT_DOUBLE_EQ(config.rate, c.rate) << c.name;
    }
}

TEST(InvoiceTotals, NetForPayable) {
    struct Case {
        const char* name;
        double payable;
        Json details;
        double net;
    };
    // 58.10 / 1.081 is about 53.746, so 53.75, and forward again 53.75 + 4.35 = 58.10. An
    // adjustment is undone first: 108.07 + 0.03 = 108.10, which belongs to 100.00.
    const Case cases[] = {
        {"108.10 back to 100", 108.10, Json::object(), 100.00},
        // 9.32 gives 10.07 and 9.33 gives 10.09: the estimate 932 decides.
        {"unreachable 10.08", 10.08, Json::object(), 9.32},
        {"58.10 of a half-paid invoice", 58.10, Json::object(), 53.75},
        {"zero", 0, Json::object(), 0},
        {"negative is 0", -5, Json::object(), 0},
        {"no tax: the target itself", 10.004, {{"tax_mode", "not_vat"}}, 10.00},
        {"the details' adjustment counts", 108.07, {{"rounding_adjustment_amount", -0.03}}, 100.00},
    };
    const core::PdfSettings settings;
    for (const Case& c : cases) {
        const double net = net_total_for_payable(c.payable, c.details, settings);
        EXPECT_NEAR(net, c.net, 1e-9) << c.name;
        EXPECT_NEAR(net * 100, std::round(net * 100), 1e-6) << c.name << ": whole cents";
    }
}

TEST(InvoiceTotals, NetForPayableRoundTripsEveryReachableAmount) {
    const core::PdfSettings settings;
    // 13 and 100 share no factor, so the steps reach every cent ending from 00 to 99. Counting in
    // whole cents keeps binary errors from adding up over the loop.
    for (int cents = 0; cents <= 20000; cents += 13) {
        const double net = cents / 100.0;
        const double payable = payable_total_for_net(net, Json::object(), settings);
        const double back = net_total_for_payable(payable, Json::object(), settings);
        // The payable has to survive the trip: net 0.13 gives 0.14, and the net found for 0.14
        // must give 0.14 again.
        EXPECT_NEAR(payable_total_for_net(back, Json::object(), settings), payable, 1e-9)
            << "net " << net;
    }
}

}  // namespace
}  // namespace zelmo::sales
