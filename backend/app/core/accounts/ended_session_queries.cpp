/*
 * Holds the SQL for ended sessions and runs it on the caller's session. The texts name the table
 * as {ended}, which statement fills in, while values go in as bound parameters. Nothing here
 * commits, so a caller that writes has to do it. A recorded key counts until its end has passed,
 * and active_user_unless_ended looks it up in the same statement that reads the user.
 */
#include "app/core/accounts/ended_session_queries.h"

#include <string_view>

#include <fmt/format.h>

#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

constexpr std::string_view ENDED_SESSIONS_TABLE = "zavovez_ended_sessions";

constexpr std::string_view UNKEYED_ENDED_SESSIONS =
    "SELECT session_id, ended_until FROM {ended} WHERE LENGTH(session_id) <> 64";
constexpr std::string_view RECORD_ENDED_SESSION =
    "INSERT INTO {ended} (session_id, ended_until) VALUES (:key, :until) ON CONFLICT "
    "(session_id) DO NOTHING";
constexpr std::string_view DROP_ENDED_SESSION = "DELETE FROM {ended} WHERE session_id = :id";
// The bounds fit together: this drops ends at or before now, and the user query refuses ends after
// now, so a dropped row no longer refused its session. With now at 12:00:00, an end of 12:00:00
// goes and one of 12:00:01 stays.
constexpr std::string_view DROP_EXPIRED_ENDED_SESSIONS =
    "DELETE FROM {ended} WHERE ended_until <= :now";
// A WHERE clause of the users.
constexpr std::string_view ACTIVE_USER_UNLESS_ENDED =
    "id = :id AND is_active = :active AND NOT EXISTS (SELECT 1 FROM {ended} e WHERE "
    "e.session_id = :session_id AND e.ended_until > :now)";

// The statement with the table's name as the engine spells it.
std::string statement(DbSession& session, std::string_view text) {
    // fmt::runtime is needed because the format text arrives as a parameter, not as a compile-time
    // constant.
    return fmt::format(fmt::runtime(text),
                       fmt::arg("ended", session.engine().table(ENDED_SESSIONS_TABLE)));
}

}  // namespace

std::vector<UnkeyedEndedSession> unkeyed_ended_sessions(DbSession& session) {
    std::vector<UnkeyedEndedSession> out;
    for (const auto& row : session.query(statement(session, UNKEYED_ENDED_SESSIONS)))
        out.push_back({row.text(0).value_or(""), row.datetime(1)});
    return out;
}

void record_ended_session(DbSession& session, const std::string& key, DateTime until) {
    session.execute(statement(session, RECORD_ENDED_SESSION), {{"key", key}, {"until", until}});
}

void drop_ended_session(DbSession& session, const std::string& id) {
    session.execute(statement(session, DROP_ENDED_SESSION), {{"id", id}});
}

void drop_expired_ended_sessions(DbSession& session, DateTime now) {
    session.execute(statement(session, DROP_EXPIRED_ENDED_SESSIONS), {{"now", now}});
}

std::optional<User> active_user_unless_ended(DbSession& session, RecordId user_id,
                                             const std::string& key, DateTime now) {
    auto users =
        find_records<User>(session, statement(session, ACTIVE_USER_UNLESS_ENDED),
                           {{"id", user_id}, {"active", true}, {"session_id", key}, {"now", now}});
    if (users.empty()) return std::nullopt;
    return std::move(users.front());
}

}  // namespace zelmo::core
