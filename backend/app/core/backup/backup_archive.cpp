/*
 * Makes and recognises the backup archives' file names, and closes SQLite handles for
 * SqliteHandle.
 */
#include "app/core/backup/backup_archive.h"

#include <sqlite3.h>

#include "app/core/values/time_text.h"

namespace zelmo::core {

namespace {

constexpr std::string_view ARCHIVE_PREFIX = "ZELMO-Backup-";
constexpr std::string_view ARCHIVE_SUFFIX = ".zip";

}  // namespace

std::string backup_archive_name(std::chrono::system_clock::time_point utc) {
    return time_text(utc, "ZELMO-Backup-%Y-%m-%d-%H%M.zip");
}

bool is_backup_archive_name(std::string_view name) {
    // Needs 17 bytes, 13 of prefix and 4 of suffix. The middle is not checked as a date, so names
    // with a process id added pass too.
    return name.size() >= ARCHIVE_PREFIX.size() + ARCHIVE_SUFFIX.size() &&
           name.starts_with(ARCHIVE_PREFIX) && name.ends_with(ARCHIVE_SUFFIX);
}

std::string manifest_time_text(std::chrono::system_clock::time_point utc) {
    return utc_iso_timestamp(utc);
}

void SqliteClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

}  // namespace zelmo::core
