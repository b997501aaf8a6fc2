/*
 * Assembles the whole backend from a fixed set of environment values, runs its start-up against a
 * SQLite file in a temporary directory, and reads back through the backend's own engine what the
 * start left there. All paths lie below that directory, so each run begins with an empty database.
 */
#include "app/core/accounts/account_startup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/assembly/backend_application.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/upkeep_marks.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

// The database start knows no accounts: the assembled start must give it their steps, the
// start-up administrator and the once-only upkeep of the sign-in counts.
TEST(AccountStartup, TheAssembledStartRunsTheAccountSteps) {
    TempDir dir;
    FixedEnvironment env;
    env.set("HOME", dir.path().string());
    env.set("ZELMO_DATA_DIR", (dir.path() / "daten").string());
    env.set("ZELMO_MODE", "web");
    env.set("DATABASE_URL", "sqlite:///" + (dir.path() / "web.db").string());
    env.set("SECRET_KEY", "account startup test secret");
    env.set("DATA_ENCRYPTION_KEY", "account startup test key");
    env.set("ALLOW_BOOTSTRAP_ADMIN", "true");
    env.set("BOOTSTRAP_ADMIN_PASSWORD", "Start-Passwort 1");
    // The data key is derived from the same environment the backend gets, and is installed before
    // assembly and start-up run.
    install_data_key(data_key_text(data_key_sources(env)));
    auto backend = zelmo::assemble_backend(env, [](const std::filesystem::path&) { return true; });
    backend->app->run_startup();

    DbSession session = backend->engine->session();
    const auto users = find_records<User>(session);
    // Stops here on any other count, since the next lines index users[0].
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].username, "admin");
    EXPECT_EQ(users[0].role, "admin");
    EXPECT_EQ(upkeep_mark(session, "signin_name_keys"), 1);
}

}  // namespace
