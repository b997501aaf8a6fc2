#include "app/core/db/startup.h"

#include <filesystem>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/data_key_check.h"
#include "app/core/db/engine.h"
#include "app/core/db/list_indexes.h"
#include "app/core/db/schema.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/sqlite_foreign_keys.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/field_table.h"
#include "app/core/records/record_counts.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"
#include "app/core/security/passwords.h"

namespace zelmo::core {
namespace {

void create_bootstrap_admin(DbSession& session, const StartupSettings& settings) {
    if (!settings.allow_bootstrap_admin) return;
    if (!settings.bootstrap_admin_password || settings.bootstrap_admin_password->empty()) return;
    auto existing =
        find_records<User>(session, "username = :username", {settings.bootstrap_admin_username});
    if (!existing.empty()) return;  // never replaced, even when deactivated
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
    std::string sql =
        insert_sql(table.def(), session.engine().table(table.def().name), session.dialect(), false);
    sql.replace(sql.find(" RETURNING"), std::string::npos, " ON CONFLICT DO NOTHING");
    session.execute(sql, table.params(admin));
    session.commit();
}

}  // namespace

void backup_before_desktop_schema_update(const Engine& engine, const StartupSettings& settings,
                                         const StartupHooks& hooks) {
    if (!settings.desktop_mode) return;
    auto path = engine.sqlite_path();
    if (!path) return;
    if (hooks.stored_schema_version() == settings.app_version) return;
    bool has_data = false;
    try {
        std::filesystem::path file(*path);
        has_data = std::filesystem::exists(file) && std::filesystem::file_size(file) > 0;
    } catch (const std::filesystem::filesystem_error&) {
        throw StartupError(
            "Die lokale Datenbank konnte vor der Aktualisierung nicht geprüft werden.");
    }
    if (!has_data) return;
    try {
        hooks.create_safety_backup();
    } catch (const std::exception& error) {
        hooks.log_error("Desktop-Sicherheitsbackup vor Schemaaktualisierung fehlgeschlagen", error);
        throw StartupError(
            "Die lokale Datenbank wurde nicht aktualisiert, weil kein Sicherheitsbackup erstellt "
            "werden konnte.");
    }
}

void check_data_key(Engine& engine) {
    const auto read_sample = [&](std::string_view table, std::string_view column) {
        std::vector<std::string> tokens;
        std::vector<SqlRow> rows;
        try {
            DbSession session = engine.session();
            rows = session.query(key_sample_sql(engine.table(table), column));
        } catch (const std::exception&) {
            return tokens;  // no such table yet: nothing stored there
        }
        for (const auto& row : rows) {
            if (auto token = row.text(0)) tokens.push_back(std::move(*token));
        }
        return tokens;
    };
    if (data_key_fit(read_sample, installed_key_deciphers) == DataKeyFit::does_not_fit)
        throw StartupError(
            "Der Datenschlüssel passt nicht zu den gespeicherten Daten: keiner der geprüften Werte "
            "lässt sich "
            "entschlüsseln. Bitte den ursprünglichen Schlüssel (DATA_ENCRYPTION_KEY oder "
            "secret.key) wieder "
            "einsetzen; die Datenbank wurde nicht verändert.");
}

void upgrade_schema(Engine& engine, const DatabaseSettings& database,
                    const StartupSettings& settings, const StartupHooks& hooks) {
    const SchemaUpkeepLock one_process_at_a_time(engine);
    ensure_schema(engine, database);
    check_data_key(engine);
    create_all_tables(engine);
    for (const auto& statement : optional_schema_statements())
        run_optional_schema_statement(engine, statement);
    for (const auto& statement : customer_name_key_statements())
        run_optional_schema_statement(engine, statement);
    for (const auto& statement : list_index_statements())
        run_optional_schema_statement(engine, statement);
    ensure_sqlite_foreign_keys(engine, [&] {
        DbSession session = get_db(engine);
        return hooks.history_ids(session);
    });
    ensure_record_versions(engine);
    ensure_record_counts(engine);
    ensure_shared_state_tables(engine);
    refresh_customer_name_keys(engine);
    {
        DbSession session = get_db(engine);
        hooks.backfill_category_search_fields(session);
    }
    if (settings.desktop_mode) hooks.save_desktop_schema_version(settings.app_version);
}

void startup_event(Engine& engine, const DatabaseSettings& database,
                   const StartupSettings& settings, const StartupHooks& hooks) {
    backup_before_desktop_schema_update(engine, settings, hooks);
    upgrade_schema(engine, database, settings, hooks);
    {
        DbSession session = get_db(engine);
        create_bootstrap_admin(session, settings);
    }
    hooks.start_parameter_index_warmup();
}

}  // namespace zelmo::core
