#pragma once

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"
#include "app/sales/invoices/payment_status.h"

// The invoice pages' own values: a list row and the payment summary.
namespace zelmo::sales {

nlohmann::ordered_json invoice_row_view(const core::Invoice& invoice,
                                        const PaymentSummary& summary);
nlohmann::ordered_json payment_summary_view(const PaymentSummary& summary,
                                            const core::Invoice& invoice);

}  // namespace zelmo::sales
