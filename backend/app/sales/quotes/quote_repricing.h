#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/form_data.h"

namespace zelmo::sales {

// The stored row priced anew at the quantity (at least 0): through the owner's
// article when it still exists, else through the row's components in proportion to
// the quantity change, else as unit price times quantity. Reads records, stores nothing.
nlohmann::ordered_json recalculate_quote_item_quantity(core::DbSession& session,
                                                       const core::User& user,
                                                       const nlohmann::ordered_json& row,
                                                       double quantity, std::string_view currency);

// Prices one row at a new quantity (recalculate_quote_item_quantity in the routes).
using RowRepricer =
    std::function<nlohmann::ordered_json(const nlohmann::ordered_json& row, double quantity)>;

// Applies the posted item_quantity_<i> fields to the quote: the named rows re-priced
// with their own line adjustment applied again, the global adjustment, the totals, the
// quantity line and the article quantities of the calculation source. The status and
// every other details key stay.
void apply_item_quantities(core::Quote& quote, const core::FormData& form,
                           const RowRepricer& reprice);

}  // namespace zelmo::sales
