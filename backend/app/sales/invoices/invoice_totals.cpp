#include "app/sales/invoices/invoice_totals.h"

#include <cmath>
#include <optional>

#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::sales {

namespace {

using Json = nlohmann::ordered_json;

const Json* find(const Json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

bool is_empty_value(const Json* value) {
    return value == nullptr || value->is_null() ||
           (value->is_string() && value->get<std::string>().empty());
}

std::optional<double> number_of(const Json& value) {
    if (value.is_boolean()) return std::nullopt;
    if (value.is_number()) {
        const double v = value.get<double>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (value.is_string()) return core::parse_number(value.get<std::string>());
    return std::nullopt;
}

bool option_on(const Json& options, const char* key) {
    const Json* value = find(options, key);
    if (value == nullptr || value->is_null()) return true;
    return core::safe_bool(*value, true);
}

}  // namespace

InvoiceTax invoice_tax(double net_total, const Json& details, const Json& options) {
    InvoiceTax values;
    const Json* mode = find(details, "tax_mode");
    if (is_empty_value(mode)) mode = find(options, "tax_mode");
    values.mode = is_empty_value(mode) ? "vat_registered" : core::value_text(*mode);
    const Json* rate = find(details, "tax_rate");
    if (is_empty_value(rate)) rate = find(options, "tax_rate");
    values.rate = rate == nullptr ? 8.1 : number_of(*rate).value_or(8.1);
    values.subtotal = core::round_money(net_total);
    if (values.mode != "not_vat" && values.rate > 0) {
        values.tax = core::round_money(values.subtotal * values.rate / 100.0);
    }
    return values;
}

double rounding_adjustment(const Json& details) {
    const Json* value = find(details, "rounding_adjustment_amount");
    if (is_empty_value(value)) return 0;
    return core::round_money(number_of(*value).value_or(0));
}

double payable_total_for_net(double net_total, const Json& details, const Json& options) {
    const InvoiceTax tax = invoice_tax(net_total, details, options);
    const bool with_tax = option_on(options, "show_tax") && tax.mode != "not_vat";
    const double base = with_tax ? core::round_money(tax.subtotal + tax.tax) : tax.subtotal;
    return core::round_money(base + rounding_adjustment(details));
}

}  // namespace zelmo::sales
