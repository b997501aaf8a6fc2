#include "app/core/accounts/ended_sessions.h"

#include <mutex>
#include <unordered_set>

#include "app/core/crypto/digest.h"
#include "app/core/db/change_notices.h"
#include "app/core/db/engine.h"

namespace zelmo::core {

namespace {

constexpr std::string_view TABLE = "zavovez_ended_sessions";
constexpr std::string_view TOPIC = "session";
// Beyond this many ids a set starts afresh (the database still knows them all).
constexpr std::size_t MAX_KEPT = 20000;

struct SessionCache {
    std::mutex mutex;
    std::unordered_set<std::string> ended;  // wins over `live`: a late "alive" never hides it
    std::unordered_set<std::string> live;
};

SessionCache& cache() {
    static SessionCache instance;
    return instance;
}

void keep(std::unordered_set<std::string>& set, std::string_view id) {
    if (set.size() >= MAX_KEPT) set.clear();
    set.emplace(id);
}

DateTime now_utc() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string new_session_id() { return hex_encode(random_bytes(16)); }

bool session_ended(DbSession& db, std::string_view session_id) {
    catch_up_change_notices();
    const std::string id(session_id);
    SessionCache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (c.ended.contains(id)) return true;
        if (c.live.contains(id)) return false;
    }
    const bool ended = db.query_one("SELECT 1 FROM " + db.engine().table(TABLE) +
                                        " WHERE session_id = :id AND ended_until > :now",
                                    {id, now_utc()})
                           .has_value();
    std::lock_guard lock(c.mutex);
    if (ended) {
        keep(c.ended, id);
    } else if (!c.ended.contains(id)) {
        keep(c.live, id);
    }
    return ended || c.ended.contains(id);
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
    notify_change(db, TOPIC, id);
    db.commit();
    note_session_ended(id);
}

void note_session_ended(std::string_view session_id) {
    SessionCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.live.erase(std::string(session_id));
    keep(c.ended, session_id);
}

void forget_live_sessions() {
    SessionCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.live.clear();
}

}  // namespace zelmo::core
