#pragma once

#include <string>

#include "app/core/db/engine.h"

// What PostgreSQL's catalogue holds of the functions and triggers that the kept counts and
// the version store make, so that a start replaces a function only when its body differs
// (no table lock) and makes a trigger only when it is missing (making one locks its table
// against writers).
namespace zelmo::core {

// Whether the function `name` (qualified, without its "()") is missing or has another body
// than `body`.
bool postgres_function_differs(DbSession& session, const std::string& name,
                               const std::string& body);

// Whether the trigger `name` is bound to `table` (qualified).
bool postgres_trigger_bound(DbSession& session, const std::string& name, const std::string& table);

}  // namespace zelmo::core
