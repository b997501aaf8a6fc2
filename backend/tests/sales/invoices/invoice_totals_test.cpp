#include "app/sales/invoices/invoice_totals.h"

#include <gtest/gtest.h>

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
        EXPECT_NEAR(payable_total_for_net(c.net, c.details, c.options), c.payable, 1e-9) << c.name;
    }
    const InvoiceTax tax = invoice_tax(2.675, Json::object(), Json::object());
    EXPECT_EQ(tax.mode, "vat_registered");
    EXPECT_DOUBLE_EQ(tax.subtotal, 2.67);
    EXPECT_DOUBLE_EQ(tax.tax, 0.22);
}

}  // namespace
}  // namespace zelmo::sales
