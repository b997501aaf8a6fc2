#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/db/engine.h"
#include "app/core/records/users.h"
#include "app/core/web/request_context.h"

namespace zelmo::core {

inline constexpr std::string_view LOGIN_REQUIRED_MESSAGE = "Bitte anmelden";
inline constexpr std::string_view LOCAL_USER_FULL_NAME = "Lokaler Benutzer";

// The desktop edition's one user: the active user of that name, created and committed
// on first use (its password is random and thrown away, so it never signs in). The
// request's uncommitted work is never committed with it (see HelperSession).
User desktop_local_user(DbSession& session, const std::string& username);

// Desktop: the local user. Web: the active user whose id the session holds, or no
// value. Never raises for a missing user and never changes the session.
std::optional<User> session_user(RequestContext& ctx);

// The user every route that needs one works for, settled once per request in the
// request's database session. Web edition without a valid session user: the session
// is cleared and HttpError 401 "Bitte anmelden" is thrown (the frame redirects to /login).
const User& current_user(RequestContext& ctx);

// The target itself when it is a path on this server, else "/": it must begin with
// one "/", hold no backslash and no control character, and have neither a scheme nor
// an authority.
std::string safe_next_target(const std::optional<std::string>& target);

}  // namespace zelmo::core
