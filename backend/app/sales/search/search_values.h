#pragma once

#include <optional>
#include <string>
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
SearchValues customer_search_values(const core::Customer& customer);

bool quote_matches(const std::optional<std::string>& query, const core::Quote& quote);
bool work_order_matches(const std::optional<std::string>& query, const core::WorkOrder& order);
bool delivery_matches(const std::optional<std::string>& query, const core::DeliveryNote& note);
bool invoice_matches(const std::optional<std::string>& query, const core::Invoice& invoice);
bool customer_matches(const std::optional<std::string>& query, const core::Customer& customer);

}  // namespace zelmo::sales
