#include "app/core/accounts/ended_sessions.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/core/accounts/ended_session_queries.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/engine.h"
#include "app/core/db/storage_failures.h"

namespace zelmo::core {

namespace {

DateTime now_utc() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Writes the ends, in one short transaction of their own.
void record_ends(Engine& engine, const std::map<std::string, DateTime>& ends) {
    DbSession db = engine.session(Intent::write);
    // Ids whose cookies have all expired need no record any more.
    drop_expired_ended_sessions(db, now_utc());
    for (const auto& [key, until] : ends) record_ended_session(db, key, until);
    db.commit();
}

// The ends a full or unreachable database could not take yet, by key: this process refuses
// their sessions meanwhile, and a thread of its own writes them once the database takes
// them (tried again every RETRY_EVERY), so every other process refuses them from then on.
class PendingEnds {
  public:
    static constexpr std::chrono::seconds RETRY_EVERY{1};

    static PendingEnds& instance() {
        static PendingEnds pending;
        return pending;
    }

    void add(Engine& engine, const std::string& key, DateTime until) {
        std::lock_guard lock(mutex_);
        ends_[key] = until;
        engine_ = engine.weak_from_this();
        if (!writer_.joinable())
            writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    bool contains(const std::string& key) {
        std::lock_guard lock(mutex_);
        return ends_.contains(key);
    }

  private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            wake_.wait_for(lock, stop, RETRY_EVERY, [] { return false; });
            if (stop.stop_requested()) return;
            const DateTime now = now_utc();
            std::erase_if(ends_, [&](const auto& end) { return end.second <= now; });
            const auto engine = engine_.lock();
            if (ends_.empty() || !engine) continue;
            const auto writing = ends_;
            lock.unlock();
            bool written = false;
            try {
                record_ends(*engine, writing);
                written = true;
            } catch (const std::exception&) {
                // Still full or away: the next round tries again.
            }
            lock.lock();
            if (written) {
                for (const auto& [key, until] : writing) {
                    if (auto it = ends_.find(key); it != ends_.end() && it->second == until)
                        ends_.erase(it);
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::map<std::string, DateTime> ends_;
    std::weak_ptr<Engine> engine_;
    std::jthread writer_;  // last: stopped and joined before the members it uses go
};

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
    const std::string key = ended_session_key(session_id);
    if (PendingEnds::instance().contains(key)) return std::nullopt;
    return active_user_unless_ended(db, user_id, key, now_utc());
}

void end_session(Engine& engine, std::string_view session_id, std::chrono::seconds lifetime) {
    const std::string key = ended_session_key(session_id);
    const DateTime until = now_utc() + lifetime + std::chrono::seconds(1);
    try {
        record_ends(engine, {{key, until}});
    } catch (const std::exception& error) {
        if (storage_failure_of(error) == StorageFailure::none) throw;
        PendingEnds::instance().add(engine, key, until);
    }
}

}  // namespace zelmo::core
