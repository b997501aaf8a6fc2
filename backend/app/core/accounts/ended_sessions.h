#pragma once

// No cache: a sign-out records a keyed digest of the session id (under the data key) in
// `zavovez_ended_sessions`, and the statement that reads the request's user refuses an ended
// id, in every process.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/records/users.h"

namespace zelmo::core {

class DbSession;
class Engine;

// A sign-out ends the session on the server: its id (the session key "sid", given at
// sign-in) is recorded as ended until every cookie that carries it has expired, and every
// request of every process refuses it. The request asks the database in the statement that
// reads its user, so no process keeps an answer that another process's sign-out could make
// stale. The table holds a keyed digest of each id (ended_session_key), never the id.

inline constexpr std::string_view SESSION_ID_KEY = "sid";

// How long an ended id is kept: longer than any cookie lives (14 days from its last use).
inline constexpr std::chrono::seconds ENDED_SESSION_KEPT = std::chrono::hours(24 * 15);

// 32 random hexadecimal digits.
std::string new_session_id();

// What the table keeps of an ended id: its keyed digest under the data key, 64
// hexadecimal digits. Throws std::logic_error when no data key is installed.
std::string ended_session_key(std::string_view session_id);

// Start-up, once the table exists: ids that an older version recorded as they are get
// their digest in their place (with their end), so they stay ended. A second run finds
// none.
void key_ended_session_ids(Engine& engine);

// The active user with this id, unless a sign-out (in any process) has ended the session
// id: one statement.
std::optional<User> user_of_open_session(DbSession& db, RecordId user_id,
                                         std::string_view session_id);

// Records the id as ended until `lifetime` from now (the cookie's longest life), in a
// short transaction of its own. When the database is full or away, the end waits in this
// process, which refuses the session meanwhile, and is written as soon as the database
// takes it (a thread of its own tries again every second): the sign-out itself never fails
// for want of storage.
void end_session(Engine& engine, std::string_view session_id, std::chrono::seconds lifetime);

}  // namespace zelmo::core
