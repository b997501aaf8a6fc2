#include "app/core/backup/local_backups.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/core/backup/backup_queries.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_gate.h"
#include "app/core/db/engine.h"

namespace zelmo::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::chrono::seconds SQLITE_WAIT{30};

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A folder inside the data folder for the work of one backup or restore, removed
// with everything in it at the end, also after a failure.
class ScratchFolder {
  public:
    ScratchFolder(const fs::path& parent, std::string_view purpose) {
        for (int attempt = 0;; ++attempt) {
            path_ = parent / ("." + std::string(purpose) + "-" +
                              base64_encode(random_bytes(9), Base64Alphabet::url_safe, false));
            if (fs::create_directory(path_)) break;
            if (attempt == 5)
                throw fs::filesystem_error("Arbeitsordner kann nicht angelegt werden", path_,
                                           std::error_code());
        }
    }
    ~ScratchFolder() {
        if (kept_) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }
    // Left in place at the end: it holds what could not be put back.
    void keep() { kept_ = true; }

  private:
    fs::path path_;
    bool kept_ = false;
};

SqliteHandle open_sqlite(const fs::path& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) {
        throw BackupError("Die lokale Datenbank kann nicht geöffnet werden: " +
                          std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    }
    sqlite3_busy_timeout(db.get(),
                         static_cast<int>(std::chrono::milliseconds(SQLITE_WAIT).count()));
    return db;
}

// The live file may be mid-write; SQLite's backup API copies it under a read lock (one
// step, so the copy is one consistent state). Returns the copy's handle, in the rollback
// journal mode a file of its own needs, for its check.
SqliteHandle copy_database_consistently(const fs::path& source, const fs::path& target) {
    SqliteHandle from = open_sqlite(source, SQLITE_OPEN_READWRITE);
    SqliteHandle to = open_sqlite(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The copy is a scratch file read once into the archive (which is synced): waiting for
    // the disk to hold it too would only double the backup's writes to wait for.
    first_cell_or_error(to.get(), NO_SYNC);
    sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (backup == nullptr) {
        throw BackupError("Die lokale Datenbank konnte nicht kopiert werden: " +
                          std::string(sqlite3_errmsg(to.get())));
    }
    const auto deadline = std::chrono::steady_clock::now() + SQLITE_WAIT;
    int rc = SQLITE_OK;
    while (true) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_DONE) break;
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
            std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        break;
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        throw BackupError("Die lokale Datenbank konnte nicht kopiert werden: " +
                          std::string(sqlite3_errstr(rc)));
    }
    from.reset();
    first_cell_or_error(to.get(), ROLLBACK_JOURNAL);
    return to;
}

[[noreturn]] void refuse_damaged_copy(const std::string& check) {
    throw BackupError("Die Kopie der lokalen Datenbank ist beschädigt: " + check);
}

// Reserves the first free name for the archive and writes it there; O_EXCL makes "free"
// and "mine" one step, so no archive, even one written meanwhile, is ever overwritten. A
// failed archive is removed.
fs::path write_new_archive(const fs::path& folder, std::chrono::system_clock::time_point now,
                           const std::vector<ArchiveSource>& members,
                           std::chrono::system_clock::time_point created_at) {
    const std::string first = backup_archive_name(now);
    const std::string stem = first.substr(0, first.size() - 4) + "-" + std::to_string(::getpid());
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::string name =
            attempt == 0 ? first
                         : stem + (attempt == 1 ? "" : "-" + std::to_string(attempt)) + ".zip";
        const fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw_errno("Backup-Datei kann nicht angelegt werden", path);
        }
        ::close(fd);
        try {
            write_backup_archive(path, members, created_at);
        } catch (...) {
            ::unlink(path.c_str());
            throw;
        }
        return path;
    }
    throw BackupError("Kein freier Name für die Backup-Datei.");
}

// Moves a file or folder into place; across file systems it is copied next to the
// target first, so the target is replaced in one rename.
void put_in_place(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return;
    const fs::path part = to.string() + ".restore-part";
    fs::remove_all(part);
    try {
        fs::copy(from, part, fs::copy_options::recursive);
        fs::rename(part, to);
    } catch (...) {
        fs::remove_all(part, error);
        throw;
    }
}

// The changes of one restore, each undoable: what a target held is renamed into a folder
// of its own before the new content takes its place, so a failure can rename it back.
class UndoableChanges {
  public:
    explicit UndoableChanges(const fs::path& aside) : aside_(aside) {}

    // Moves `target` aside when it exists; the caller then puts the new content there.
    void move_aside(const fs::path& target) {
        const bool existed = fs::exists(fs::symlink_status(target));
        changes_.push_back({target, aside_ / std::to_string(changes_.size()), existed, false});
        if (!existed) return;
        fs::rename(target, changes_.back().saved);
        changes_.back().moved = true;
    }

    // Puts back every target, last change first; false when one could not be put back.
    bool undo() noexcept {
        bool complete = true;
        for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
            if (it->existed && !it->moved) continue;  // never touched
            std::error_code error;
            fs::remove_all(it->target, error);
            if (!error && it->moved) fs::rename(it->saved, it->target, error);
            complete = complete && !error;
        }
        changes_.clear();
        return complete;
    }

  private:
    struct Change {
        fs::path target;
        fs::path saved;
        bool existed = false;
        bool moved = false;
    };
    fs::path aside_;
    std::vector<Change> changes_;
};

const fs::path& managed_folder(const AppDataDirs& dirs, std::string_view name) {
    if (name == "documents") return dirs.documents;
    if (name == "logos") return dirs.logos;
    return dirs.attachments;
}

}  // namespace

LocalBackups::LocalBackups(const Environment& env, std::shared_ptr<Engine> engine, Clock clock)
    : env_(env), engine_(std::move(engine)), clock_(std::move(clock)) {}

bool LocalBackups::desktop_mode() const { return is_desktop_mode(env_); }

fs::path LocalBackups::database_file() const {
    const auto path = engine_->sqlite_path();
    if (engine_->dialect() != Dialect::sqlite || !path) {
        throw BackupError("Lokale Backups sind im Desktop-Modus mit SQLite verfügbar.");
    }
    return fs::path(*path);
}

fs::path LocalBackups::create_backup() const {
    const auto hold = database_gate().enter_shared();
    return create_backup_unlocked();
}

fs::path LocalBackups::create_backup_unlocked() const {
    if (!desktop_mode())
        throw BackupError("Backups sind für die lokale Desktop-Installation vorgesehen.");
    const AppDataDirs dirs = ensure_app_data_dirs(env_);
    const fs::path database = database_file();
    if (!fs::exists(database)) throw BackupError("Die lokale Datenbank wurde noch nicht erstellt.");
    const auto named_at = clock_();

    // Each member is read from its file while the archive is written; the database
    // from its checked copy, which stays until the archive is done.
    ScratchFolder scratch(dirs.root, "backup");
    const fs::path copy = scratch.path() / "zelmo.db";
    const SqliteHandle copied = copy_database_consistently(database, copy);
    std::vector<ArchiveSource> members;
    members.push_back({std::string(DATABASE_MEMBER), copy});
    for (std::string_view name : MANAGED_DIRECTORIES) {
        const fs::path& folder = managed_folder(dirs, name);
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // Links are left out: they could lead out of the data folder.
            if (entry.is_symlink() || !entry.is_regular_file()) continue;
            members.push_back(
                {std::string(name) + "/" + fs::relative(entry.path(), folder).generic_string(),
                 entry.path()});
        }
    }
    for (std::string_view name : MANAGED_CONFIG_FILES) {
        const fs::path file = dirs.config / name;
        if (fs::is_regular_file(fs::symlink_status(file)))
            members.push_back({"config/" + std::string(name), file});
    }
    // The copy is checked whole while the archive is written from it (both only read it);
    // an archive of a copy that fails the check is removed again.
    auto check = std::async(std::launch::async, [&copied] {
        return first_cell_or_error(copied.get(), INTEGRITY_CHECK);
    });
    fs::path archive;
    try {
        archive = write_new_archive(dirs.backups, named_at, members, clock_());
    } catch (...) {
        if (const std::string result = check.get(); result != "ok") refuse_damaged_copy(result);
        throw;
    }
    if (const std::string result = check.get(); result != "ok") {
        std::error_code ignored;
        fs::remove(archive, ignored);
        refuse_damaged_copy(result);
    }
    return archive;
}

std::vector<BackupFile> LocalBackups::available_backups() const {
    std::vector<BackupFile> files;
    const fs::path folder = app_data_dir(env_) / "backups";
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!is_backup_archive_name(name) || !fs::is_regular_file(it->symlink_status())) continue;
        std::error_code ignored;
        BackupFile file{it->path(), name, it->file_size(ignored), it->last_write_time(ignored)};
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), [](const BackupFile& a, const BackupFile& b) {
        return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
    });
    return files;
}

// The restored database is read with the key this installation settles once the
// archive's key file is in place; without one the current key stays.
RestoredDataKey LocalBackups::restored_data_key() const {
    return [this](const std::optional<std::string>& archive_key) -> std::optional<std::string> {
        if (!archive_key) return std::nullopt;
        DataKeySources sources = data_key_sources(env_);
        sources.desktop_key_text = [archive_key] { return *archive_key; };
        return data_key_text(sources);
    };
}

json LocalBackups::validate(std::string_view data) const {
    // The database member is checked as a file inside the data folder, on its disk.
    return validate_backup(data, restored_data_key(), ensure_app_data_dirs(env_).root);
}

json LocalBackups::restore_backup(std::string_view data) const {
    json manifest;
    {
        const auto hold = database_gate().enter_exclusive();
        manifest = restore_unlocked(data, [] {});
    }
    // A backup of an older version lacks what this one reads (columns, row versions,
    // keys): the upkeep opens sessions of its own, so it runs once the hold is given up.
    if (schema_upkeep_) schema_upkeep_();
    return manifest;
}

json LocalBackups::restore_with_safety_backup(std::string_view data) const {
    json manifest;
    {
        const auto hold = database_gate().enter_exclusive();
        manifest = restore_unlocked(data, [this] { create_backup_unlocked(); });
    }
    if (schema_upkeep_) schema_upkeep_();
    return manifest;
}

json LocalBackups::restore_unlocked(std::string_view data,
                                    const std::function<void()>& before_changes) const {
    if (!desktop_mode())
        throw BackupError("Wiederherstellung ist für die lokale Desktop-Installation vorgesehen.");
    const fs::path database = database_file();
    const AppDataDirs dirs = ensure_app_data_dirs(env_);
    ScratchFolder scratch(dirs.root, "restore");
    json manifest = extract_backup(data, scratch.path(), restored_data_key());
    const auto listed_paths = listed_backup_paths(manifest);
    const std::set<std::string, std::less<>> listed(listed_paths.begin(), listed_paths.end());

    before_changes();
    ScratchFolder previous(dirs.root, "previous");
    UndoableChanges changes(previous.path());
    auto step = [&](std::string_view change) {
        if (fault_hook_) fault_hook_(change);
    };

    engine_->close_idle_connections();
    // From here on the installation changes. Whatever happens next, the process must
    // use the key now on disk and forget what it cached from the old database.
    auto settle = [&] {
        clear_registered_caches();
        install_data_key(data_key_text(data_key_sources(env_)));
        engine_->close_idle_connections();
    };
    try {
        // The database and its key first, so they always belong together.
        step("database");
        for (const char* suffix : {"-journal", "-wal", "-shm"})
            changes.move_aside(database.string() + suffix);
        changes.move_aside(database);
        put_in_place(scratch.path() / DATABASE_MEMBER, database);
        for (std::string_view name : MANAGED_CONFIG_FILES) {
            const fs::path from = scratch.path() / "config" / name;
            if (!listed.contains("config/" + std::string(name)) || !fs::is_regular_file(from))
                continue;
            step(name);
            const fs::path to = dirs.config / name;
            changes.move_aside(to);
            put_in_place(from, to);
            if (name == "secret.key") ::chmod(to.c_str(), 0600);
        }
        for (std::string_view name : MANAGED_DIRECTORIES) {
            step(name);
            const fs::path& target = managed_folder(dirs, name);
            changes.move_aside(target);
            const fs::path from = scratch.path() / name;
            if (fs::is_directory(fs::symlink_status(from)))
                put_in_place(from, target);
            else
                fs::create_directories(target);
        }
        step("finish");
    } catch (...) {
        try {
            engine_->close_idle_connections();
        } catch (...) {
        }
        const bool undone = changes.undo();
        if (!undone) previous.keep();
        try {
            settle();
        } catch (...) {
        }
        if (undone) throw;
        std::string what = "Unbekannter Fehler.";
        try {
            throw;
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        throw BackupError(what +
                          " Der vorherige Stand konnte nicht vollständig zurückgelegt werden; er "
                          "liegt in " +
                          previous.path().string() + ".");
    }
    settle();
    return manifest;
}

}  // namespace zelmo::core
