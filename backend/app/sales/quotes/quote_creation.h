#pragma once

#include <optional>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/sales/quotes/posted_quote.h"

namespace zelmo::sales {

// POST /quotes after its form is read (posted_quote.*): price, match the customer, write.

// The quote to price again (the form's recalculate_quote_id), read for the change; none
// for a new quote. HttpError 404 "Offerte nicht gefunden" for one that is not the user's.
std::optional<core::Quote> quote_to_recalculate(core::DbSession& session, const core::User& user,
                                                std::optional<core::RecordId> id);

// The posted calculation stored as a new numbered quote, or priced again into the quote
// re-calculated. Writes the history entry first and commits once; answers the quote's id.
// HttpError 400 for an article to be saved without a name and for a quantity or price
// beyond the limit.
core::RecordId store_posted_quote(core::DbSession& session, const core::User& user,
                                  const PostedQuote& posted, const core::PdfSettings& settings,
                                  std::optional<core::Quote> recalculated);

}  // namespace zelmo::sales
