#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"
#include "app/sales/document_views.h"
#include "app/sales/invoices/payment_status.h"

// The invoice pages' own values: a list row and the payment summary.
namespace zelmo::sales {

nlohmann::ordered_json invoice_row_view(const core::Invoice& invoice,
                                        const PaymentSummary& summary);
// The members of the details a list row reads, the summary's included.
inline constexpr std::array<std::string_view, 7> INVOICE_ROW_DETAILS{
    HEAD_VIEW_DETAILS[0],       PAYMENT_SUMMARY_DETAILS[0], PAYMENT_SUMMARY_DETAILS[1],
    PAYMENT_SUMMARY_DETAILS[2], PAYMENT_SUMMARY_DETAILS[3], PAYMENT_SUMMARY_DETAILS[4],
    PAYMENT_SUMMARY_DETAILS[5]};
nlohmann::ordered_json payment_summary_view(const PaymentSummary& summary,
                                            const core::Invoice& invoice);

}  // namespace zelmo::sales
