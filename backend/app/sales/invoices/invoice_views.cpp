/*
 * Turns an invoice and its finished PaymentSummary into the JSON of the invoice list row and the
 * payment section. Nothing is calculated here: amounts come from the summary and are formatted in
 * the invoice's currency. The row extends the shared document head, while the payment view extends
 * summary.to_json(), whose raw numbers stay beside the added texts.
 */
#include "app/sales/invoices/invoice_views.h"

#include <nlohmann/json.hpp>

#include "app/core/values/formatters.h"
#include "app/core/values/time_text.h"
#include "app/sales/document_views.h"

namespace zelmo::sales {

using Json = nlohmann::ordered_json;

Json invoice_row_view(const core::Invoice& invoice, const PaymentSummary& summary) {
    Json row = document_head_view(invoice, "/invoices");
    // Read from the invoice, not from the summary: the two agree once sync_invoice_payment_status
    // has run on this invoice.
    row["status"] = invoice.status;
    row["total"] = core::format_money(invoice.total, invoice.currency);
    row["payable"] = core::format_money(summary.payable, invoice.currency);
    row["outstanding"] = core::format_money(summary.outstanding, invoice.currency);
    row["due_date_label"] = summary.due_date_label();
    return row;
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
    // These rows come from to_json(), which writes id, date, amount and note with fixed types; the
    // typed reads below throw if that changes.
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
