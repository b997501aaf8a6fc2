#pragma once

// The accounts' steps of the database start (core/db/startup.*), given to it at assembly:
// the upkeep of the sign-in rows an older version stored, and the start-up administrator.

#include "app/core/db/startup.h"

namespace zelmo::core {

// Web edition with ALLOW_BOOTSTRAP_ADMIN and a password: the administrator of the settings,
// unless a user of that name exists (never replaced, even when deactivated).
void create_bootstrap_admin(DbSession& session, const StartupSettings& settings);

// Sets the account steps into the hooks: drop_unkeyed_signin_counts and key_ended_session_ids
// as account_upkeep, create_bootstrap_admin as bootstrap_admin.
void add_account_startup_steps(StartupHooks& hooks);

}  // namespace zelmo::core
