#pragma once

#include "app/core/records/models.h"
#include "app/core/web/form_data.h"

namespace zelmo::sales {

// The work order of a quote, without number: copies of the quote's rows and details,
// so it stays readable after the quote changes. Status "Offen".
core::WorkOrder work_order_from_quote(const core::Quote& quote);

// The edit form: title when posted (also empty), status when posted and not empty,
// the notes and dates as posted, the quantity line when its value was posted.
void apply_work_order_form(core::WorkOrder& order, const core::FormData& form);

}  // namespace zelmo::sales
