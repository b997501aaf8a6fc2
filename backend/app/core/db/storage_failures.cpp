#include "app/core/db/storage_failures.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "app/core/db/engine.h"

namespace zelmo::core {

namespace {

bool names_full_disk(std::string_view text) {
    for (const char* words : {"database or disk is full", "No space left on device",
                              "Disk quota exceeded", "could not extend file"}) {
        if (text.find(words) != std::string_view::npos) return true;
    }
    return text.find(std::strerror(ENOSPC)) != std::string_view::npos;
}

}  // namespace

StorageFailure storage_failure_of(const std::exception& error) {
    if (const auto* db = dynamic_cast<const DbError*>(&error)) {
        if (db->kind() == DbError::Kind::disk_full) return StorageFailure::disk_full;
        if (db->kind() == DbError::Kind::unavailable) return StorageFailure::unavailable;
        return names_full_disk(db->what()) ? StorageFailure::disk_full : StorageFailure::none;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code code = system->code();
        if (code == std::errc::no_space_on_device ||
            (code.category() == std::generic_category() && code.value() == EDQUOT) ||
            (code.category() == std::system_category() && code.value() == EDQUOT))
            return StorageFailure::disk_full;
    }
    return names_full_disk(error.what()) ? StorageFailure::disk_full : StorageFailure::none;
}

}  // namespace zelmo::core
