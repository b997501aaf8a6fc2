#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/core/db/database_settings.h"

namespace zelmo::core {

class DbSession;
class Engine;

// A failure of the start-up step: the start ends with this message.
class StartupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct StartupSettings {
    bool desktop_mode = true;
    bool allow_bootstrap_admin = false;  // ALLOW_BOOTSTRAP_ADMIN, already refused in production
    std::string bootstrap_admin_username = "admin";
    // No value or empty: no start-up administrator is created.
    std::optional<std::string> bootstrap_admin_password{};
    std::string app_version{};  // APP_VERSION
};

// The steps of later subsystems, called in their places. Each defaults to doing nothing.
struct StartupHooks {
    // Desktop: schema_version of settings.json (load_desktop_config).
    std::function<std::optional<std::string>()> stored_schema_version = [] { return std::nullopt; };
    // The backup module's create_backup; throws when no backup could be made.
    std::function<void()> create_safety_backup = [] {};
    // backfill_category_search_fields over all users, in the start-up session, then the
    // one-time re-key of the catalogue's stored keys after a change of the text key.
    std::function<void(DbSession&)> backfill_category_search_fields = [](DbSession&) {};
    // The highest id of each table that the stored history names (highest_history_ids), read
    // when an SQLite file's tables are brought under AUTOINCREMENT.
    std::function<std::map<std::string, std::int64_t>(DbSession&)> history_ids = [](DbSession&) {
        return std::map<std::string, std::int64_t>{};
    };
    // Desktop: save_desktop_config with schema_version set to the version.
    std::function<void(const std::string& version)> save_desktop_schema_version =
        [](const std::string&) {};
    // The accounts' upkeep of what an older version stored (drop_unkeyed_signin_counts, then
    // key_ended_session_ids), once their tables exist.
    std::function<void(Engine&)> account_upkeep = [](Engine&) {};
    // The start-up administrator of the settings (create_bootstrap_admin), in a session of
    // its own after the schema upkeep.
    std::function<void(DbSession&, const StartupSettings&)> bootstrap_admin =
        [](DbSession&, const StartupSettings&) {};
    // Starts the background thread "parameter-index-warmup"; must not wait for it.
    std::function<void()> start_parameter_index_warmup = [] {};
    // Logs an error with its trace (the logging module).
    std::function<void(std::string_view message, const std::exception& error)> log_error =
        [](std::string_view, const std::exception&) {};
};

// What a database of an older version of the program needs to be read by this one:
// schema, optional schema statements, list indexes, row versions, customer keys,
// category search keys, version mark. Runs at start and after a backup restore.
void upgrade_schema(Engine& engine, const DatabaseSettings& database,
                    const StartupSettings& settings, const StartupHooks& hooks = {});

// The start-up step: safety backup, schema, optional schema statements, the
// start-up administrator, category search keys, version mark, index warm-up.
// Any failure is thrown and ends the start.
void startup_event(Engine& engine, const DatabaseSettings& database,
                   const StartupSettings& settings, const StartupHooks& hooks = {});

// Desktop: a safety backup when the database file exists and is not empty, and either the
// stored schema version differs from this version or the schema upkeep will change the
// stored schema (stored_schema_will_change).
void backup_before_desktop_schema_update(Engine& engine, const StartupSettings& settings,
                                         const StartupHooks& hooks);

// SQLite: whether the file lacks, or holds otherwise, a table, column, link, index or trigger
// that this build's upkeep makes, beyond the rest that the last completed start could not
// mend (marked by mark_schema_rest). Reads only.
bool stored_schema_will_change(Engine& engine);
// Marks what still differs after the upkeep (usually nothing) in the file's upkeep marks.
void mark_schema_rest(Engine& engine);

// Refuses a data key that cannot decipher any of the stored tokens sampled
// from the enciphered columns (a lost or replaced key): the start stops before
// anything is written with the wrong key.
void check_data_key(Engine& engine);

}  // namespace zelmo::core
