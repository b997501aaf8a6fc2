#pragma once

// The order every list of an owner's records is shown in, newest first (an id breaks a tie
// of created_at), as WHERE clauses for find_records: one text for the pages, the exports and
// the searches, so they never list the same records in two orders.

#include <string_view>

namespace zelmo::sales {

inline constexpr std::string_view OWNER_NEWEST_FIRST =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC";
inline constexpr std::string_view ACTIVE_NEWEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC";

}  // namespace zelmo::sales
