#pragma once

#include <string_view>

// The statements of the row locks (row_locks.*); their values are bound by name.
namespace zelmo::core {

// The clause of load_owned_for_update by dialect. SQLite has no row locks: the writing
// request's transaction holds the whole database.
inline constexpr std::string_view OWNED_FOR_UPDATE_POSTGRES =
    "id = :id AND owner_id = :owner_id FOR UPDATE";
inline constexpr std::string_view OWNED_FOR_UPDATE_SQLITE = "id = :id AND owner_id = :owner_id";
// The clause of load_active_owned_for_update by dialect: the owner's active records, by id.
inline constexpr std::string_view OWNED_ACTIVE_FOR_UPDATE_POSTGRES =
    "owner_id = :owner_id AND is_active = :active ORDER BY id FOR UPDATE";
inline constexpr std::string_view OWNED_ACTIVE_SQLITE =
    "owner_id = :owner_id AND is_active = :active ORDER BY id";
// Locks the owner's row `:id` of {table}, a record's declared name (never outside input).
inline constexpr std::string_view LOCK_OWNED_ROW =
    "SELECT id FROM {table} WHERE id = :id AND owner_id = :owner_id FOR UPDATE";
// The owner's advisory locks (of a restore, of the catalogue), held until the transaction ends.
inline constexpr std::string_view LOCK_OWNER_ADVISORY =
    "SELECT 1 FROM pg_advisory_xact_lock(:owner_key, :purpose)";
inline constexpr std::string_view TRY_LOCK_OWNER_ADVISORY =
    "SELECT pg_try_advisory_xact_lock(:owner_key, :purpose)";

}  // namespace zelmo::core
