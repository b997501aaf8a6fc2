#pragma once

// The match keys the global search keeps, one entry per database (engine serial) and owner,
// most recently used first and at most `Most` of them. The lock is held for the list alone,
// never while keys are read, changed or searched. A restore empties the list
// (register_cache_clear), and keys read under an older generation (a clear came between)
// are not kept.
//
// Keys that nobody keeps yet are read by one request at a time per database and owner
// (`read_turn`): a burst of first searches after a start would otherwise read and decipher
// every record once per request. The others wait for the turn and then find the keys kept;
// a waiting request stops with its request (core/db/request_cancel.h).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/core/db/database_gate.h"
#include "app/core/db/request_cancel.h"
#include "app/core/records/record_base.h"

namespace zelmo::sales {

template <class Keys, std::size_t Most>
class KeptOwnerKeys {
  public:
    KeptOwnerKeys() {
        core::register_cache_clear([this] { clear(); });
    }
    KeptOwnerKeys(const KeptOwnerKeys&) = delete;
    KeptOwnerKeys& operator=(const KeptOwnerKeys&) = delete;

    std::shared_ptr<const Keys> find(std::uint64_t engine, core::RecordId owner) {
        std::lock_guard lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->engine != engine || it->owner != owner) continue;
            kept_.splice(kept_.begin(), kept_, it);
            return kept_.front().keys;
        }
        return nullptr;
    }

    std::uint64_t generation() {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    // Kept unless a clear came since `generation`, or `kept_is_newer(kept, offered)` says
    // the keys kept meanwhile by another request are newer than these.
    template <class KeptIsNewer>
    void keep(std::uint64_t engine, core::RecordId owner, std::shared_ptr<const Keys> keys,
              std::uint64_t generation, KeptIsNewer kept_is_newer) {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->engine != engine || it->owner != owner) continue;
            if (kept_is_newer(*it->keys, *keys)) return;
            kept_.erase(it);
            break;
        }
        kept_.push_front({engine, owner, std::move(keys)});
        while (kept_.size() > Most) kept_.pop_back();
    }
    void keep(std::uint64_t engine, core::RecordId owner, std::shared_ptr<const Keys> keys,
              std::uint64_t generation) {
        keep(engine, owner, std::move(keys), generation,
             [](const Keys&, const Keys&) { return false; });
    }

    // The turn to read an owner's keys, held until it is destroyed.
    class ReadTurn {
      public:
        ReadTurn(KeptOwnerKeys& keys, std::uint64_t engine, core::RecordId owner)
            : keys_(&keys), engine_(engine), owner_(owner) {}
        ReadTurn(ReadTurn&& other) noexcept
            : keys_(std::exchange(other.keys_, nullptr)),
              engine_(other.engine_),
              owner_(other.owner_) {}
        ReadTurn(const ReadTurn&) = delete;
        ReadTurn& operator=(const ReadTurn&) = delete;
        ReadTurn& operator=(ReadTurn&&) = delete;
        ~ReadTurn() {
            if (keys_ != nullptr) keys_->end_turn(engine_, owner_);
        }

      private:
        KeptOwnerKeys* keys_;
        std::uint64_t engine_;
        core::RecordId owner_;
    };

    // Waits while another request reads the owner's keys; throws RequestCancelled when the
    // calling thread's request is stopped meanwhile.
    ReadTurn read_turn(std::uint64_t engine, core::RecordId owner) {
        std::unique_lock lock(mutex_);
        while (reading(engine, owner)) {
            ++waiting_;
            turn_ended_.wait_for(lock, std::chrono::milliseconds(50));
            --waiting_;
            lock.unlock();
            core::check_request_cancel();
            lock.lock();
        }
        reading_.push_back({engine, owner});
        return ReadTurn(*this, engine, owner);
    }

    // How many requests wait for a turn now.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        kept_.clear();
        ++generation_;
    }

  private:
    bool reading(std::uint64_t engine, core::RecordId owner) const {
        return std::find(reading_.begin(), reading_.end(), std::pair{engine, owner}) !=
               reading_.end();
    }
    void end_turn(std::uint64_t engine, core::RecordId owner) {
        {
            std::lock_guard lock(mutex_);
            reading_.erase(std::find(reading_.begin(), reading_.end(), std::pair{engine, owner}));
        }
        turn_ended_.notify_all();
    }

    struct Entry {
        std::uint64_t engine = 0;
        core::RecordId owner = 0;
        std::shared_ptr<const Keys> keys;
    };
    std::mutex mutex_;
    std::condition_variable turn_ended_;
    std::vector<std::pair<std::uint64_t, core::RecordId>> reading_;
    std::size_t waiting_ = 0;
    std::list<Entry> kept_;
    std::uint64_t generation_ = 0;
};

}  // namespace zelmo::sales
