#pragma once

#include <cstdint>
#include <string_view>

#include "app/core/db/engine.h"

namespace zelmo::calculation {

// The mark of the rules the catalogue's stored keys were last made by.
inline constexpr std::string_view CATALOGUE_KEYS_MARK = "catalogue_search_keys";

// Once per change of the text key (SEARCH_INDEX_VERSION): every stored search column and
// name key of every owner's categories, subcategories, description parameters, articles
// and parameters is made again where the key differs, and the mark is set; commits. With
// the mark current nothing is read. The number of records changed.
std::int64_t rekey_catalogue_search_fields(core::DbSession& session);

}  // namespace zelmo::calculation
