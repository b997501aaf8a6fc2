#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// The reads of the user accounts.
namespace zelmo::core {

// The active user with this user name (the oldest, should there be two), or no value.
std::optional<User> active_user_named(DbSession& session, const std::string& username);
// Whether any user, active or not, has this user name.
bool user_name_taken(DbSession& session, const std::string& username);
// The user signed in before with this identity-server subject (the oldest), or no value.
std::optional<User> user_with_subject(DbSession& session, const std::string& subject);
// Every user, by id (the e-mail is enciphered, so a match by e-mail is made in code).
std::vector<User> all_users(DbSession& session);

}  // namespace zelmo::core
