#pragma once

// Local backups of the desktop edition: the archive of the whole data folder in its
// backups folder, the list of archives, and the restore of a checked archive.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/backup/archive_checks.h"
#include "app/core/backup/archive_writer.h"
#include "app/core/backup/backup_archive.h"
#include "app/core/platform/runtime.h"

namespace zelmo::core {

class Engine;

struct BackupFile {
    std::filesystem::path path;
    std::string name;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
};

class LocalBackups {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `env` must outlive this object. The clock names the archives and dates the manifest.
    LocalBackups(
        const Environment& env, std::shared_ptr<Engine> engine,
        Clock clock = [] { return std::chrono::system_clock::now(); });

    bool desktop_mode() const;

    // Writes a new archive into the backups folder and returns its path; an existing
    // archive is never overwritten. The database goes in as a consistent copy taken
    // with SQLite's backup API and checked with integrity_check, also while others
    // write. Throws BackupError for a refusal; file system errors pass through.
    // Holds the database gate shared meanwhile, so no restore runs during it.
    std::filesystem::path create_backup() const;

    // The archives of the backups folder, newest modification time first.
    std::vector<BackupFile> available_backups() const;

    // The upload checks of validate_backup, with the key this installation will read the
    // restored database with (DATA_ENCRYPTION_KEY, when set, wins over the archive's key file).
    nlohmann::ordered_json validate(std::string_view data) const;

    // Replaces the database, the managed folders and the configuration files by the
    // archive's, then switches the process to the restored data key and empties the
    // registered caches. All or nothing: every check runs and every member is extracted
    // before the first change, and a failure after it puts back exactly what was there.
    // Waits for every open database session to end and keeps new ones out until it is
    // done; the calling thread must hold no database session.
    nlohmann::ordered_json restore_backup(std::string_view data) const;

    // The restore of the backups page: under the same exclusive hold, the archive checked
    // and extracted, then a safety backup of the current state, then the changes, so
    // nothing can change between them and a refused archive leaves no safety backup.
    nlohmann::ordered_json restore_with_safety_backup(std::string_view data) const;

    // For tests: called with the name of each change of a restore before it is made
    // ("database", "secret.key", "settings.json", each managed folder, then "finish");
    // an exception from it fails the restore at that point.
    using RestoreFaultHook = std::function<void(std::string_view change)>;
    void set_restore_fault_hook(RestoreFaultHook hook) { fault_hook_ = std::move(hook); }

    // Brings a restored database of an older version up to this one's schema (the
    // start-up's upkeep); run after each restore, once the database is open again.
    using SchemaUpkeep = std::function<void()>;
    void set_schema_upkeep(SchemaUpkeep upkeep) { schema_upkeep_ = std::move(upkeep); }

  private:
    std::filesystem::path create_backup_unlocked() const;
    nlohmann::ordered_json restore_unlocked(std::string_view data,
                                            const std::function<void()>& before_changes) const;
    std::filesystem::path database_file() const;
    RestoredDataKey restored_data_key() const;

    const Environment& env_;
    std::shared_ptr<Engine> engine_;
    Clock clock_;
    RestoreFaultHook fault_hook_;
    SchemaUpkeep schema_upkeep_;
};

}  // namespace zelmo::core
