/*
 * Strips a text before lower-casing it, so a text of blanks alone gives an empty key.
 */
#include "app/sales/customers/customer_keys.h"

#include "app/core/values/text/utf8.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::sales {

std::string customer_match_key(std::string_view text) {
    return core::unicode_lower(core::strip_whitespace(text));
}

}  // namespace zelmo::sales
