#pragma once

#include <type_traits>

#include "app/core/records/document_records.h"

namespace zelmo::sales {

// A follow-up document (work order, delivery note, invoice) made from a quote or from an
// earlier follow-up document: it takes the owner, the quote (the source itself or the quote
// the source was made from), the customer link where both kinds have one, the customer's
// text and the title. Everything else, the status among it, is the conversion's own.
template <class Doc, class Source>
Doc document_from(const Source& source) {
    Doc document;
    document.owner_id = source.owner_id;
    if constexpr (std::is_same_v<Source, core::Quote>)
        document.quote_id = source.id;
    else
        document.quote_id = source.quote_id;
    if constexpr (requires { document.customer_id = source.customer_id; })
        document.customer_id = source.customer_id;
    document.customer = source.customer;
    document.title = source.title;
    return document;
}

}  // namespace zelmo::sales
