#include "app/core/accounts/ended_sessions.h"

#include "app/core/crypto/digest.h"
#include "app/core/db/engine.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

constexpr std::string_view TABLE = "zavovez_ended_sessions";

DateTime now_utc() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string new_session_id() { return hex_encode(random_bytes(16)); }

std::optional<User> user_of_open_session(DbSession& db, RecordId user_id,
                                         std::string_view session_id) {
    auto users =
        find_records<User>(db,
                           "id = :id AND is_active = :active AND NOT EXISTS (SELECT 1 FROM " +
                               db.engine().table(TABLE) +
                               " e WHERE e.session_id = :session_id AND e.ended_until > :now)",
                           {user_id, true, std::string(session_id), now_utc()});
    if (users.empty()) return std::nullopt;
    return std::move(users.front());
}

void end_session(Engine& engine, std::string_view session_id, std::chrono::seconds lifetime) {
    const std::string id(session_id);
    const std::string table = engine.table(TABLE);
    DbSession db = engine.session(Intent::write);
    // Ids whose cookies have all expired need no record any more.
    db.execute("DELETE FROM " + table + " WHERE ended_until <= :now", {now_utc()});
    db.execute("INSERT INTO " + table +
                   " (session_id, ended_until) VALUES (:id, :until) ON CONFLICT (session_id) DO "
                   "NOTHING",
               {id, now_utc() + lifetime + std::chrono::seconds(1)});
    db.commit();
}

}  // namespace zelmo::core
