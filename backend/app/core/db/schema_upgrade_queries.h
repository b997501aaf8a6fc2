#pragma once

#include <string>
#include <vector>

namespace zelmo::core {

// The fixed list of optional schema statements, in their order: they upgrade databases of
// earlier versions and add the indexes (among them the unique document numbers per owner)
// that the table declarations lack.
const std::vector<std::string>& optional_schema_statements();

// Run after that list in the same way: the customers' name key, on the table and on its
// row versions (so the history keeps it), and the index the match by name reads through.
const std::vector<std::string>& customer_name_key_statements();

}  // namespace zelmo::core
