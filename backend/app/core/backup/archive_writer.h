#pragma once

// Writing the backup archive: every member deflated as it is read from its file in pieces
// (long ones on worker threads), then manifest.json with the path, size and SHA-256 of each
// as read.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zelmo::core {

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

}  // namespace zelmo::core
