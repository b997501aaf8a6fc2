#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelmo::core {

class DbSession;

// Marks of one-time upkeep kept in the database itself, so that a database brought back
// from a backup or shared by several processes says what was done to it: a name and the
// version of the rules it was last brought to.
inline constexpr std::string_view UPKEEP_MARKS_TABLE = "zavovez_upkeep_marks";

std::optional<std::int64_t> upkeep_mark(DbSession& session, std::string_view name);
// Sets the mark in the session's transaction (the caller commits).
void set_upkeep_mark(DbSession& session, std::string_view name, std::int64_t version);

}  // namespace zelmo::core
