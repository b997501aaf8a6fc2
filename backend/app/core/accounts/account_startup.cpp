/*
 * Supplies the database start with its account steps, handed over as hooks by
 * add_account_startup_steps. The upkeep step gets the engine and tidies stored sign-in data, while
 * the administrator step gets a session and works from the start-up settings. The administrator is
 * added by an insert that yields to an existing user of the same name, so repeated starts leave
 * that user as it is.
 */
#include "app/core/accounts/account_startup.h"

#include "app/core/accounts/account_queries.h"
#include "app/core/accounts/ended_sessions.h"
#include "app/core/accounts/signin_guard.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema_bootstrap_queries.h"
#include "app/core/records/field_table.h"
#include "app/core/records/record_store.h"
#include "app/core/security/passwords.h"

namespace zelmo::core {

void create_bootstrap_admin(DbSession& session, const StartupSettings& settings) {
    if (!settings.allow_bootstrap_admin) return;
    // An unset password and an empty one are treated alike: no administrator is made.
    if (!settings.bootstrap_admin_password || settings.bootstrap_admin_password->empty()) return;
    // Never replaced, even when deactivated.
    if (user_name_taken(session, settings.bootstrap_admin_username)) return;
    // The session is used again after this close: the insert and the commit below run on it.
    session.close();
    User admin;
    admin.username = settings.bootstrap_admin_username;
    admin.password_hash = hash_password(*settings.bootstrap_admin_password);
    admin.role = "admin";
    admin.full_name = "Zelmo Admin";
    // Processes started together may all get here: the first insert wins, the others
    // change nothing (the user name is unique).
    apply_field_writers(admin);
    const auto& table = fields::field_table<User>();
    NamedValues values;
    fields::add_new_row_values(table, admin, {}, false, values);
    session.execute(fields::insert_head_sql(session, table, false) +
                        fields::new_row_sql(table, {}, false, false, session.dialect()) +
                        std::string(UNLESS_ALREADY_INSERTED),
                    values);
    session.commit();
}

void add_account_startup_steps(StartupHooks& hooks) {
    hooks.account_upkeep = [](Engine& engine) {
        drop_unkeyed_signin_counts(engine);
        key_ended_session_ids(engine);
    };
    hooks.bootstrap_admin = create_bootstrap_admin;
}

}  // namespace zelmo::core
