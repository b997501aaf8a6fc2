#pragma once

// The backup archive: a ZIP file of the database, the managed folders and the two
// configuration files, with manifest.json (sizes and SHA-256 digests) as its last
// member. Its format and names; archive_writer writes one, archive_checks checks and
// extracts an uploaded one.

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

}  // namespace zelmo::core
