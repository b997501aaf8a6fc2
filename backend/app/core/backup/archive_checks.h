#pragma once

// The fifteen checks an uploaded backup archive passes before anything changes, in their
// order, and the extraction of a checked archive for the restore. The members are read one
// at a time in pieces, never whole; what is written (the database always, every member for
// a restore) goes into files of a private folder, and a full disk there is the system's
// ENOSPC, so the frame answers 507 and nothing of the installation has changed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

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
