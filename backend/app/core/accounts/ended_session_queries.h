#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/users.h"

// The statements of the ended session ids (zavovez_ended_sessions).
namespace zelmo::core {

// One row as an older version stored it: the id itself, not its digest.
struct UnkeyedEndedSession {
    std::string session_id;
    std::optional<DateTime> ended_until;
};

// The rows whose id is no digest (a digest has 64 digits; the ids this server gives, 32).
std::vector<UnkeyedEndedSession> unkeyed_ended_sessions(DbSession& session);
// Records the key as ended until `until`; a key recorded already keeps its end.
void record_ended_session(DbSession& session, const std::string& key, DateTime until);
// Drops the row of this stored id or key.
void drop_ended_session(DbSession& session, const std::string& id);
// Drops the rows whose end is at `now` or before.
void drop_expired_ended_sessions(DbSession& session, DateTime now);
// The active user with this id unless the key is recorded as ended after `now`.
std::optional<User> active_user_unless_ended(DbSession& session, RecordId user_id,
                                             const std::string& key, DateTime now);

}  // namespace zelmo::core
