#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/records/models.h"

namespace zelmo::sales {

// The texts a document or customer is found by, in their fixed order. A details key
// that is missing counts as the empty text. The list pages and the global search
// match them with core::text_matches.
using SearchValues = std::vector<std::optional<std::string>>;

SearchValues quote_search_text(const core::Quote& quote);
SearchValues work_order_search_text(const core::WorkOrder& order);
SearchValues delivery_search_text(const core::DeliveryNote& note);
SearchValues invoice_search_text(const core::Invoice& invoice);
// The same without the status, which the invoice list works out for the day: the texts
// whose match keys are kept.
SearchValues invoice_key_text(const core::Invoice& invoice);
// Whether the query matches the text of any invoice status; when it does not, no worked-out
// status can make an invoice match.
bool query_matches_an_invoice_status(const std::string& query);
// The members of the details it reads.
inline constexpr std::array<std::string_view, 3> INVOICE_SEARCH_DETAILS{
    "quote_number", "delivery_number", "subject"};
SearchValues customer_search_values(const core::Customer& customer);

bool quote_matches(const std::optional<std::string>& query, const core::Quote& quote);
bool work_order_matches(const std::optional<std::string>& query, const core::WorkOrder& order);
bool delivery_matches(const std::optional<std::string>& query, const core::DeliveryNote& note);
bool invoice_matches(const std::optional<std::string>& query, const core::Invoice& invoice);
bool customer_matches(const std::optional<std::string>& query, const core::Customer& customer);

}  // namespace zelmo::sales
