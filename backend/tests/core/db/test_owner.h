#pragma once

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"

namespace zelmo::core::testing {

// The user that fixtures writing owner_id 1 name: the database holds the schema's links,
// so a record needs its owner.
inline void ensure_owner_one(DbSession& session) {
    if (find_record<User>(session, 1)) return;
    User user;
    user.id = 1;
    user.username = "besitzer";
    user.password_hash = "x";
    insert_record_with_id(session, user);
}

}  // namespace zelmo::core::testing
