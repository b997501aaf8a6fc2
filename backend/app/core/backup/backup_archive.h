#pragma once

// The backup archive: a ZIP file of the database, the managed folders and the two
// configuration files, with manifest.json (sizes and SHA-256 digests) as its last
// member; and the fifteen checks an uploaded archive passes before anything changes.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct sqlite3;

namespace zelmo::core {

inline constexpr std::string_view BACKUP_FORMAT = "zelmo_zavovez_backup";
inline constexpr int BACKUP_VERSION = 1;
inline constexpr std::uint64_t MAX_BACKUP_BYTES = 524288000;  // 500 MiB
inline constexpr std::array<std::string_view, 3> MANAGED_DIRECTORIES = {"documents", "logos",
                                                                        "attachments"};
inline constexpr std::array<std::string_view, 2> MANAGED_CONFIG_FILES = {"secret.key",
                                                                         "settings.json"};
inline constexpr std::string_view DATABASE_MEMBER = "data/zelmo.db";
inline constexpr std::string_view MANIFEST_MEMBER = "manifest.json";
inline constexpr std::size_t MAX_MEMBER_NAME_LENGTH = 500;
// The longest file or folder name the data folder's file system holds (NAME_MAX), in bytes.
inline constexpr std::size_t MAX_NAME_COMPONENT_BYTES = 255;

// A refusal or a failed check of the backup module; the message is the user's text.
class BackupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The backup module's SQLite handles (the in-memory check, the copy of the live file).
struct SqliteClose {
    void operator()(sqlite3* db) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;

// "ZELMO-Backup-2026-03-01-1405.zip": the UTC minute of `utc`.
std::string backup_archive_name(std::chrono::system_clock::time_point utc);
// The names of available_backups: "ZELMO-Backup-", anything, ".zip".
bool is_backup_archive_name(std::string_view name);
// ISO 8601 in UTC with microseconds (left out when zero) and "+00:00".
std::string manifest_time_text(std::chrono::system_clock::time_point utc);

// A member of an archive to write: its name and the file its bytes are read from while
// the archive is written.
struct ArchiveSource {
    std::string path;  // member name, "/" between folders
    std::filesystem::path file;
};

// Writes the archive into `target`, which the caller has created empty (and so reserved):
// the members in their order, each deflated as it is read from its file in pieces, then
// manifest.json listing path, size and digest of each, as read. Nothing is held whole in
// memory. The file is synced before this returns. Throws BackupError when libzip fails or a
// file's length changes while it is read; file system errors pass through.
void write_backup_archive(const std::filesystem::path& target,
                          const std::vector<ArchiveSource>& members,
                          std::chrono::system_clock::time_point created_at);

// The data key text the installation reads the restored database with, given the text
// of the archive's key file as the key file is read (trimmed; none when the archive holds
// none). No value: the key the process holds now.
using RestoredDataKey =
    std::function<std::optional<std::string>(const std::optional<std::string>& archive_key)>;

// Runs the checks on an uploaded archive in their order and returns its manifest;
// throws BackupError with the first failed check's message. After the database's own
// checks: it must hold the users table, a key file it lists must hold a key, and the
// key it will be read with must decipher its enciphered values (when it holds any).
// Without `restored_key`: the archive's key file, else the process's key. The members are
// read one at a time in pieces; the database member is inflated into a private file below
// `work_folder` (without one: a folder of its own below the system's temporary folder) and
// checked there, read-only, and removed at the end.
nlohmann::ordered_json validate_backup(
    std::string_view data, const RestoredDataKey& restored_key = {},
    const std::optional<std::filesystem::path>& work_folder = std::nullopt);

// The checks of validate_backup, writing manifest.json and every listed member below
// `folder` while they run (the database is checked where it is written). Returns the
// manifest; on a failed check the folder may hold part of the members (the caller throws
// it away).
nlohmann::ordered_json extract_backup(std::string_view data, const std::filesystem::path& folder,
                                      const RestoredDataKey& restored_key = {});

// The paths the manifest lists, after later entries replaced earlier ones with the same path.
std::vector<std::string> listed_backup_paths(const nlohmann::ordered_json& manifest);

}  // namespace zelmo::core
