#include "app/core/accounts/ended_sessions.h"

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "app/core/crypto/digest.h"
#include "app/core/db/change_notices.h"
#include "app/core/db/engine.h"

namespace zelmo::core {

namespace {

constexpr std::string_view TABLE = "zavovez_ended_sessions";
constexpr std::string_view TOPIC = "session";
// Beyond this many ids the set starts afresh.
constexpr std::size_t MAX_KEPT = 20000;

// Only ids seen alive are kept: an ended id is asked of the database each time (a replayed
// cookie is rare). A sign-out's notice removes the id and raises the generation, so an
// answer read before the sign-out committed is not kept after it.
struct SessionCache {
    std::mutex mutex;
    std::unordered_set<std::string> live;
    std::uint64_t generation = 0;
};

SessionCache& cache() {
    static SessionCache instance;
    return instance;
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
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(c.mutex);
        if (c.live.contains(id)) return false;
        generation = c.generation;
    }
    const bool ended = db.query_one("SELECT 1 FROM " + db.engine().table(TABLE) +
                                        " WHERE session_id = :id AND ended_until > :now",
                                    {id, now_utc()})
                           .has_value();
    if (!ended) {
        std::lock_guard lock(c.mutex);
        if (c.generation == generation) {
            if (c.live.size() >= MAX_KEPT) c.live.clear();
            c.live.insert(id);
        }
    }
    return ended;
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
    ++c.generation;
}

void forget_live_sessions() {
    SessionCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.live.clear();
    ++c.generation;
}

}  // namespace zelmo::core
