/*
 * Works out what is to be paid for an invoice: the net total, plus tax, plus a rounding
 * adjustment, with each step rounded to cents. Tax mode and rate are looked up in the invoice's
 * details, then in the owner's options, then in fixed defaults. The overloads with PdfSettings
 * fetch the merged options from a per-thread store and pass them to those with Json, which do the
 * work. net_total_for_payable goes the other way by trying net amounts in payable_total_for_net,
 * so a change to the forward calculation carries over to it.
 */
#include "app/sales/invoices/invoice_totals.h"
#include "app/calculation/pricing/decimal_math.h"
#include "app/core/general/json_lookup.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/core/records/document_options.h"

#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::sales {

namespace calc = zelmo::calculation;

namespace {

using Json = nlohmann::ordered_json;

// On unless plainly switched off: a missing, null or unreadable value counts as true.
bool option_on(const Json& options, const char* key) {
    const Json* value = core::json_member(options, key);
    if (value == nullptr || value->is_null()) return true;
    return core::safe_bool(*value, true);
}

// The settings' effective invoice options, made once per thread while the stored options
// stay the same: a list works out every invoice's payable amount with one owner's settings,
// and the merge with the defaults cost more than all the rest of a row.
const Json& kept_invoice_options(const core::PdfSettings& settings) {
    struct Kept {
        bool made = false;
        Json stored;
        Json options;
    };
    // One per thread, so no lock is needed. The returned reference holds only until the same
    // thread asks with other options; don't keep it beyond the calculation at hand.
    thread_local Kept kept;
    if (!kept.made || kept.stored != settings.document_options) {
        // Cleared first, so that if the merge or the copy throws, the next call builds anew and
        // does not use options that belong to other settings.
        kept.made = false;
        kept.options = core::document_options_for_type(settings.document_options, "invoice");
        kept.stored = settings.document_options;
        kept.made = true;
    }
    return kept.options;
}

}  // namespace

InvoiceTax invoice_tax(double net_total, const Json& details, const Json& options) {
    InvoiceTax values;
    const Json* mode = core::json_member(details, "tax_mode");
    if (core::is_unset(mode)) mode = core::json_member(options, "tax_mode");
    values.mode = core::is_unset(mode) ? "vat_registered" : core::value_text(*mode);
    const Json* rate = core::json_member(details, "tax_rate");
    if (core::is_unset(rate)) rate = core::json_member(options, "tax_rate");
    // The rate is a percentage; one that cannot be read as a number falls back to 8.1, like a
    // missing one.
    values.rate = rate == nullptr ? 8.1 : core::json_number(*rate).value_or(8.1);
    values.subtotal = core::round_money(net_total);
    if (values.mode != "not_vat" && values.rate > 0) {
        values.tax = core::round_money(values.subtotal * values.rate / 100.0);
    }
    return values;
}

// Signed: -0.02 lowers the payable total by two cents.
double rounding_adjustment(const Json& details) {
    const Json* value = core::json_member(details, "rounding_adjustment_amount");
    if (core::is_unset(value)) return 0;
    return core::round_money(core::json_number(*value).value_or(0));
}

// Example at 8.1 %: net 100.50 gives tax 8.14 (from 8.1405), together 108.64; an adjustment of
// 0.01 makes it 108.65. Switching show_tax off takes the tax out of the amount itself, not just
// out of the display.
double payable_total_for_net(double net_total, const Json& details, const Json& options) {
    const InvoiceTax tax = invoice_tax(net_total, details, options);
    const bool with_tax = option_on(options, "show_tax") && tax.mode != "not_vat";
    const double base =
        with_tax ? core::round_money(calc::CentSum().add(tax.subtotal).add(tax.tax).value())
                 : tax.subtotal;
    return core::round_money(calc::CentSum().add(base).add(rounding_adjustment(details)).value());
}

Json invoice_options(const core::PdfSettings& settings) {
    return core::document_options_for_type(settings.document_options, "invoice");
}

InvoiceTaxConfig invoice_tax_config(const Json& details, const Json& options) {
    // Only mode and rate are wanted, and these do not depend on the net total, so 0 will do.
    const InvoiceTax tax = invoice_tax(0, details, options);
    InvoiceTaxConfig config;
    config.rate = std::max(0.0, tax.rate);
    config.applies = option_on(options, "show_tax") && tax.mode != "not_vat" && tax.rate > 0;
    return config;
}

InvoiceTaxConfig invoice_tax_config(const Json& details, const core::PdfSettings& settings) {
    return invoice_tax_config(details, kept_invoice_options(settings));
}

double payable_total_for_net(double net_total, const Json& details,
                             const core::PdfSettings& settings) {
    return payable_total_for_net(net_total, details, kept_invoice_options(settings));
}

// invoice.total is taken as net. Details that are no object count as empty: the options decide on
// tax and there is no adjustment.
double invoice_payable_total(const core::Invoice& invoice, const Json& options) {
    // Both sides lvalues, so the details are not copied.
    static const Json no_details = Json::object();
    const Json& details = invoice.details.is_object() ? invoice.details : no_details;
    return payable_total_for_net(invoice.total, details, options);
}

double invoice_payable_total(const core::Invoice& invoice, const core::PdfSettings& settings) {
    return invoice_payable_total(invoice, kept_invoice_options(settings));
}

double net_total_for_payable(double payable, const Json& details, const Json& options) {
    const double target = std::max(0.0, core::round_money(payable));
    const InvoiceTaxConfig config = invoice_tax_config(details, options);
    if (!config.applies) return target;
    // nearbyint in the default rounding mode: an exact tie goes to the even cent.
    const double estimate = std::nearbyint(target / (1.0 + config.rate / 100.0) * 100.0);
    double best = 0;
    double best_distance = 0;
    double best_offset = 0;
    bool have_best = false;
    for (int offset = -20; offset <= 20; ++offset) {
        const double candidate = std::max(0.0, estimate + offset) / 100.0;
        const double distance =
            std::fabs(payable_total_for_net(candidate, details, options) - target);
        const double from_estimate = std::fabs(candidate * 100.0 - estimate);
        // Some amounts cannot be hit: at 8.1 %, net 0.06 gives 0.06 and 0.07 gives 0.08, but
        // nothing gives 0.07. So the nearest result wins, and among equally near ones the net
        // closest to the estimate.
        if (!have_best || distance < best_distance ||
            (distance == best_distance && from_estimate < best_offset)) {
            best = candidate;
            best_distance = distance;
            best_offset = from_estimate;
            have_best = true;
        }
    }
    return best;
}

double net_total_for_payable(double payable, const Json& details,
                             const core::PdfSettings& settings) {
    return net_total_for_payable(payable, details, kept_invoice_options(settings));
}

}  // namespace zelmo::sales
