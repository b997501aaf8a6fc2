#pragma once

#include "app/core/records/models.h"

namespace zelmo::sales {

// The delivery note of a quote, without number: copies of the quote's rows, quantity,
// details, total and currency.
core::DeliveryNote delivery_note_from_quote(const core::Quote& quote);

}  // namespace zelmo::sales
