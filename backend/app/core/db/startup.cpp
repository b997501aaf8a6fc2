/*
 * Brings a database into the form this build reads, then runs the start-up steps that depend on
 * it. startup_event refuses an unsuitable pooler, makes the desktop backup, runs upgrade_schema,
 * marks what the upkeep could not mend, and ends with the administrator and the index warm-up. The
 * order carries the guarantees: the backup precedes the schema work, and the data key is checked
 * before tables are created. Steps owned by other subsystems come in through StartupHooks. The
 * mark left by one start decides whether the next start of the same version needs a backup.
 */
#include "app/core/db/startup.h"

#include <filesystem>

#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/data_key_check.h"
#include "app/core/db/engine.h"
#include "app/core/db/list_index_queries.h"
#include "app/core/db/pooler_check.h"
#include "app/core/db/schema.h"
#include "app/core/db/schema_bootstrap_queries.h"
#include "app/core/db/schema_upgrade_queries.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/sqlite_foreign_keys.h"
#include "app/core/db/stored_schema.h"
#include "app/core/db/stored_times.h"
#include "app/core/db/upkeep_marks.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/document_search_marks.h"
#include "app/core/records/field_table.h"
#include "app/core/records/record_counts.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"

namespace zelmo::core {
namespace {

// A start whose upkeep could not mend every difference (an index of a name the file already
// uses for another one, say) keeps that rest in the file, and would make a safety backup at
// every start after: the rest is marked in the file, and the same rest again is no change.
constexpr std::string_view SCHEMA_REST_MARK = "schema_rest";

// Takes the first eight digest bytes as a big-endian number and shifts it right by one, so it fits
// a signed 64-bit integer: a leading byte ff becomes 7f. The lines are hashed in the order given,
// so the same differences in another order give another mark. 0 stands for no differences.
std::int64_t rest_mark_of(const std::vector<std::string>& differences) {
    if (differences.empty()) return 0;
    std::string text;
    for (const auto& line : differences) text += line + "\n";
    const std::string digest = sha256(text);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(digest[i]);
    return static_cast<std::int64_t>(value >> 1);  // positive, never 0 for a rest
}

std::optional<std::int64_t> stored_rest_mark(Engine& engine) {
    try {
        DbSession session = engine.session();
        if (!table_exists(session, UPKEEP_MARKS_TABLE)) return std::nullopt;
        return upkeep_mark(session, SCHEMA_REST_MARK);
    } catch (const DbError&) {
        // An unreadable mark counts as no mark, and an empty optional is unequal to every number,
        // so the caller then reports a change.
        return std::nullopt;
    }
}

}  // namespace

bool stored_schema_will_change(Engine& engine) {
    const auto differences =
        schema_differences(declared_sqlite_schema(), sqlite_schema_description(engine));
    if (differences.empty()) return false;
    // Any other set of differences counts as a change, also a smaller one that is not empty. If
    // the last start marked 42 and the file gives 42 again, the answer is false.
    return stored_rest_mark(engine) != rest_mark_of(differences);
}

// Belongs after the upkeep, since it describes the file afresh. When nothing differs it writes 0,
// which replaces the mark of an earlier rest.
void mark_schema_rest(Engine& engine) {
    const auto differences =
        schema_differences(declared_sqlite_schema(), sqlite_schema_description(engine));
    DbSession session = engine.session(Intent::write);
    set_upkeep_mark(session, SCHEMA_REST_MARK, rest_mark_of(differences));
    session.commit();
}

void backup_before_desktop_schema_update(Engine& engine, const StartupSettings& settings,
                                         const StartupHooks& hooks) {
    if (!settings.desktop_mode) return;
    auto path = engine.sqlite_path();
    if (!path) return;
    bool has_data = false;
    try {
        std::filesystem::path file(*path);
        has_data = std::filesystem::exists(file) && std::filesystem::file_size(file) > 0;
    } catch (const std::filesystem::filesystem_error&) {
        throw StartupError(
            "Die lokale Datenbank konnte vor der Aktualisierung nicht geprüft werden.");
    }
    // A missing file and one of zero bytes are treated alike: there is nothing to back up yet.
    if (!has_data) return;
    // Due when this version has not started on the file yet, and also within one version
    // whenever the upkeep will change the stored schema (a file of an older build, one
    // brought back by hand).
    if (hooks.stored_schema_version() == settings.app_version) {
        // With the version unchanged, only the schema decides. A file without a stored version
        // does not get here, because an empty optional equals no version, and goes straight to the
        // backup.
        bool changes = false;
        try {
            changes = stored_schema_will_change(engine);
        } catch (const std::exception& error) {
            // A file that cannot even be read as SQLite is left to the upkeep's own error,
            // after a backup of what is there.
            hooks.log_error("Das gespeicherte Schema konnte nicht gelesen werden", error);
            changes = true;
        }
        if (!changes) return;
    }
    try {
        hooks.create_safety_backup();
    } catch (const std::exception& error) {
        hooks.log_error("Desktop-Sicherheitsbackup vor Schemaaktualisierung fehlgeschlagen", error);
        // Thrown before upgrade_schema is reached, so without a backup the schema stays as it was.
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
            // Each sample has a session of its own: on PostgreSQL a failed query spoils the rest
            // of its transaction, and one missing table must not affect the next sample.
            DbSession session = engine.session();
            rows = session.query(key_sample_sql(engine.table(table), column));
        } catch (const std::exception&) {
            return tokens;  // no such table yet: nothing stored there
        }
        for (const auto& row : rows) {
            // NULL cells hold no token and are left out of the sample.
            if (auto token = row.text(0)) tokens.push_back(std::move(*token));
        }
        return tokens;
    };
    // Only a clear misfit stops the start; any other verdict lets it go on.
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
    // A named local, so the lock is held until the function returns or throws; a temporary would
    // release it at once.
    const SchemaUpkeepLock one_process_at_a_time(engine);
    ensure_schema(engine, database);
    check_data_key(engine);
    // Asked before the tables are created and kept for move_stored_times_to_utc further down.
    const bool times_in_utc = written_under_utc_sessions(engine);
    create_all_tables(engine);
    for (const auto& statement : optional_schema_statements())
        run_optional_schema_statement(engine, statement);
    for (const auto& statement : customer_name_key_statements())
        run_optional_schema_statement(engine, statement);
    for (const auto& statement : list_index_statements())
        run_optional_schema_statement(engine, statement);
    // Runs after the tables and indexes are made. The history is read only if the callback is
    // called; its session closes on return, before the ids are used.
    ensure_sqlite_foreign_keys(engine, [&] {
        DbSession session = get_db(engine);
        return hooks.history_ids(session);
    });
    ensure_record_versions(engine);
    ensure_record_counts(engine);
    ensure_customer_search_marks(engine);
    ensure_document_search_marks(engine);
    ensure_shared_state_tables(engine);
    move_stored_times_to_utc(engine, times_in_utc);
    hooks.account_upkeep(engine);
    refresh_customer_name_keys(engine);
    {
        DbSession session = get_db(engine);
        hooks.backfill_category_search_fields(session);
    }
    // Saved last on purpose: if a step above throws, the old version stays stored and the next
    // start makes a backup again.
    if (settings.desktop_mode) hooks.save_desktop_schema_version(settings.app_version);
}

void startup_event(Engine& engine, const DatabaseSettings& database,
                   const StartupSettings& settings, const StartupHooks& hooks) {
    refuse_transaction_pooling(engine.connection_options());
    // Must stay ahead of upgrade_schema, both to save the old state and because it compares the
    // file's schema as it was before the upkeep.
    backup_before_desktop_schema_update(engine, settings, hooks);
    upgrade_schema(engine, database, settings, hooks);
    if (settings.desktop_mode && engine.sqlite_path()) mark_schema_rest(engine);
    {
        DbSession session = get_db(engine);
        hooks.bootstrap_admin(session, settings);
    }
    hooks.start_parameter_index_warmup();
}

}  // namespace zelmo::core
