#include "app/core/accounts/ended_sessions.h"

#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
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

std::string ended_session_key(std::string_view session_id) {
    return data_key_digest("ended session\x1f" + std::string(session_id));
}

void key_ended_session_ids(Engine& engine) {
    const std::string table = engine.table(TABLE);
    DbSession db = engine.session(Intent::write);
    // A digest has 64 digits; the ids this server gives have 32.
    const auto raw = db.query("SELECT session_id, ended_until FROM " + table +
                              " WHERE LENGTH(session_id) <> 64");
    for (const auto& row : raw) {
        const std::string id = row.text(0).value_or("");
        const auto until = row.datetime(1);
        if (until) {
            db.execute("INSERT INTO " + table +
                           " (session_id, ended_until) VALUES (:key, :until) ON CONFLICT "
                           "(session_id) DO NOTHING",
                       {ended_session_key(id), *until});
        }
        db.execute("DELETE FROM " + table + " WHERE session_id = :id", {id});
    }
    db.commit();
}

std::optional<User> user_of_open_session(DbSession& db, RecordId user_id,
                                         std::string_view session_id) {
    auto users =
        find_records<User>(db,
                           "id = :id AND is_active = :active AND NOT EXISTS (SELECT 1 FROM " +
                               db.engine().table(TABLE) +
                               " e WHERE e.session_id = :session_id AND e.ended_until > :now)",
                           {user_id, true, ended_session_key(session_id), now_utc()});
    if (users.empty()) return std::nullopt;
    return std::move(users.front());
}

void end_session(Engine& engine, std::string_view session_id, std::chrono::seconds lifetime) {
    const std::string key = ended_session_key(session_id);
    const std::string table = engine.table(TABLE);
    DbSession db = engine.session(Intent::write);
    // Ids whose cookies have all expired need no record any more.
    db.execute("DELETE FROM " + table + " WHERE ended_until <= :now", {now_utc()});
    db.execute("INSERT INTO " + table +
                   " (session_id, ended_until) VALUES (:id, :until) ON CONFLICT (session_id) DO "
                   "NOTHING",
               {key, now_utc() + lifetime + std::chrono::seconds(1)});
    db.commit();
}

}  // namespace zelmo::core
