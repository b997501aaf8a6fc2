#include "app/core/accounts/ended_sessions.h"

#include "app/core/accounts/ended_session_queries.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/engine.h"

namespace zelmo::core {

namespace {

DateTime now_utc() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string new_session_id() { return hex_encode(random_bytes(16)); }

std::string ended_session_key(std::string_view session_id) {
    return data_key_digest("ended session\x1f" + std::string(session_id));
}

void key_ended_session_ids(Engine& engine) {
    DbSession db = engine.session(Intent::write);
    for (const auto& row : unkeyed_ended_sessions(db)) {
        if (row.ended_until)
            record_ended_session(db, ended_session_key(row.session_id), *row.ended_until);
        drop_ended_session(db, row.session_id);
    }
    db.commit();
}

std::optional<User> user_of_open_session(DbSession& db, RecordId user_id,
                                         std::string_view session_id) {
    return active_user_unless_ended(db, user_id, ended_session_key(session_id), now_utc());
}

void end_session(Engine& engine, std::string_view session_id, std::chrono::seconds lifetime) {
    const std::string key = ended_session_key(session_id);
    DbSession db = engine.session(Intent::write);
    // Ids whose cookies have all expired need no record any more.
    drop_expired_ended_sessions(db, now_utc());
    record_ended_session(db, key, now_utc() + lifetime + std::chrono::seconds(1));
    db.commit();
}

}  // namespace zelmo::core
