#pragma once

#include <string>
#include <vector>

namespace zelmo::core {

// The indexes the list pages read through: each list of an owner's records comes in its
// page's order straight from an index, with no full scan and no sort of the owner's
// table. Run at start after the optional schema statements, the same way (missing
// tables and missing rights are ignored).
const std::vector<std::string>& list_index_statements();

}  // namespace zelmo::core
