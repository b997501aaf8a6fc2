#include "app/sales/invoices/invoice_views.h"

#include <nlohmann/json.hpp>

#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"

namespace zelmo::sales {

using Json = nlohmann::ordered_json;

std::string document_url(std::string_view base, core::RecordId id) {
    return std::string(base) + "/" + std::to_string(id);
}

std::string detail_text(const Json& details, const char* key) {
    if (!details.is_object()) return "";
    auto it = details.find(key);
    if (it == details.end() || it->is_null()) return "";
    return core::value_text(*it);
}

std::string created_date_text(const std::optional<core::DateTime>& created_at) {
    return created_at ? core::german_date_text(*created_at) : "";
}

std::string quantity_view_text(const Json& details, const char* key) {
    if (!details.is_object()) return "";
    const auto it = details.find(key);
    if (it == details.end() || it->is_null()) return "";
    if (it->is_number()) return core::format_quantity(it->get<double>());
    const std::string text = core::value_text(*it);
    const auto number = core::parse_number(text);
    return number ? core::format_quantity(*number) : text;
}

Json item_rows_view(const Json& items, const std::string& currency) {
    Json rows = Json::array();
    if (!items.is_array()) return rows;
    for (const Json& item : items) {
        if (!item.is_object()) continue;
        std::string name = detail_text(item, "name");
        if (name.empty()) name = detail_text(item, "parameter_name");
        const std::string description = detail_text(item, "description");
        std::string unit = detail_text(item, "unit_label");
        if (unit.empty()) unit = detail_text(item, "calculation_unit");
        const auto number = [&](const char* key) {
            auto it = item.find(key);
            return it == item.end() ? 0.0 : core::safe_number(*it, 0.0);
        };
        const std::string price_key = item.contains("unit_price") ? "unit_price" : "curve_value";
        rows.push_back(
            {{"name", core::display_text(name)},
             {"has_description", !description.empty()},
             {"description", core::display_text(description)},
             {"quantity", quantity_view_text(item, "quantity")},
             {"unit", core::display_text(unit)},
             {"unit_price", core::format_unit_price(number(price_key.c_str()), currency)},
             {"line_total", core::format_money(number("line_total"), currency)}});
    }
    return rows;
}

Json output_links_view(const std::string& base) {
    return {{"pdf", base + "/pdf"}, {"download", base + "/pdf/download"}, {"word", base + "/word"}};
}

Json invoice_row_view(const core::Invoice& invoice, const PaymentSummary& summary) {
    return {{"id", invoice.id},
            {"number", invoice.number},
            {"customer", invoice.customer},
            {"title", invoice.title},
            {"status", invoice.status},
            {"total", core::format_money(invoice.total, invoice.currency)},
            {"payable", core::format_money(summary.payable, invoice.currency)},
            {"outstanding", core::format_money(summary.outstanding, invoice.currency)},
            {"due_date_label", summary.due_date_label()},
            {"created_at", created_date_text(invoice.created_at)},
            {"url", document_url("/invoices", invoice.id)}};
}

Json payment_summary_view(const PaymentSummary& summary, const core::Invoice& invoice) {
    Json view = summary.to_json();
    const std::string& currency = invoice.currency;
    view["payable_text"] = core::format_money(summary.payable, currency);
    view["paid_text"] = core::format_money(summary.paid, currency);
    view["transferred_text"] = core::format_money(summary.transferred, currency);
    view["has_transferred"] = summary.transferred > 0;
    view["outstanding_before_transfer_text"] =
        core::format_money(summary.outstanding_before_transfer, currency);
    view["outstanding_text"] = core::format_money(summary.outstanding, currency);
    view["outstanding_plain"] = core::money_text(summary.outstanding);
    view["has_payments"] = !summary.payments.empty();
    for (Json& row : view["payments"]) {
        row["amount_text"] = core::format_money(row["amount"].get<double>(), currency);
        row["has_note"] = !row["note"].get<std::string>().empty();
        row["date_text"] = german_date_of_text(row["date"].get<std::string>());
        row["delete_url"] = document_url("/invoices", invoice.id) + "/payments/" +
                            std::to_string(row["id"].get<std::int64_t>()) + "/delete";
    }
    return view;
}

}  // namespace zelmo::sales
