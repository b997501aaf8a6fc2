/*
 * Sorts a caught exception into full disk, unreachable database or neither, trying the most
 * structured evidence first: the kind of a DbError, then an SQLSTATE, then a system error code,
 * and the words of the message last. A DbError is settled within its own branch. Other errors fall
 * through to the text search when their codes decide nothing.
 */
#include "app/core/db/storage_failures.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <soci/postgresql/soci-postgresql.h>

#include "app/core/db/engine.h"
#include "app/core/db/statement_errors.h"

namespace zelmo::core {

namespace {

bool names_full_disk(std::string_view text) {
    for (const char* words : {"database or disk is full", "No space left on device",
                              "Disk quota exceeded", "could not extend file"}) {
        if (text.find(words) != std::string_view::npos) return true;
    }
    // The system's own wording follows the process locale, so it can differ from the fixed English
    // phrases above.
    return text.find(std::strerror(ENOSPC)) != std::string_view::npos;
}

// libpq's and a pooler's words for a connection that is gone, for the errors that carry
// no SQLSTATE (libpq's own) or reach here without one.
bool names_lost_connection(std::string_view text) {
    for (const char* words : {"server conn crashed", "server closed the connection unexpectedly",
                              "no connection to the server", "could not receive data from server",
                              "could not send data to server", "connection not open",
                              "terminating connection due to administrator command"}) {
        if (text.find(words) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

StorageFailure storage_failure_of(const std::exception& error) {
    if (const auto* db = dynamic_cast<const DbError*>(&error)) {
        if (db->kind() == DbError::Kind::disk_full) return StorageFailure::disk_full;
        if (db->kind() == DbError::Kind::unavailable) return StorageFailure::unavailable;
        // A DbError of another kind may still carry the telling words. Full disk is asked first,
        // so it wins when a message matches both lists.
        if (names_full_disk(db->what())) return StorageFailure::disk_full;
        return names_lost_connection(db->what()) ? StorageFailure::unavailable
                                                 : StorageFailure::none;
    }
    // A PostgreSQL error that left a runner without being made a DbError.
    if (const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&error)) {
        // An SQLSTATE that means neither failure leaves the switch, and the message is still read
        // at the end.
        switch (postgres_error_kind(pg->sqlstate(), nullptr)) {
            case DbError::Kind::disk_full:
                return StorageFailure::disk_full;
            case DbError::Kind::unavailable:
                return StorageFailure::unavailable;
            default:
                break;
        }
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code code = system->code();
        // EDQUOT has no std::errc name, so its number is compared directly, and only in the two
        // categories whose values are errno numbers here; in another category the same number
        // could mean something else.
        if (code == std::errc::no_space_on_device ||
            (code.category() == std::generic_category() && code.value() == EDQUOT) ||
            (code.category() == std::system_category() && code.value() == EDQUOT))
            return StorageFailure::disk_full;
    }
    if (names_full_disk(error.what())) return StorageFailure::disk_full;
    return names_lost_connection(error.what()) ? StorageFailure::unavailable : StorageFailure::none;
}

}  // namespace zelmo::core
