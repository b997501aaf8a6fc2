#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelmo::core {

class DbSession;
class Engine;

// A sign-out ends the session on the server: its id (the session key "sid", given at
// sign-in) is recorded as ended until every cookie that carries it has expired, and every
// request of every process refuses it. The check goes through a small cache of this
// process; the change notice of a sign-out elsewhere marks the id here before the next
// request looks.

inline constexpr std::string_view SESSION_ID_KEY = "sid";

// How long an ended id is kept: longer than any cookie lives (14 days from its last use).
inline constexpr std::chrono::seconds ENDED_SESSION_KEPT = std::chrono::hours(24 * 15);

// 32 random hexadecimal digits.
std::string new_session_id();

// Whether the id was ended by a sign-out (any process).
bool session_ended(DbSession& db, std::string_view session_id);

// Records the id as ended until `lifetime` from now (the cookie's longest life), in a
// short transaction of its own that also tells the other processes.
void end_session(Engine& engine, std::string_view session_id, std::chrono::seconds lifetime);

// The notice of a sign-out in another process.
void note_session_ended(std::string_view session_id);
// Notices may have been missed: forget which ids were seen alive.
void forget_live_sessions();

}  // namespace zelmo::core
