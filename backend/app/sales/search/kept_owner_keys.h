#pragma once

// The match keys the global search keeps, one entry per database (engine serial) and owner,
// most recently used first and at most `Most` of them. The lock is held for the list alone,
// never while keys are read, changed or searched. A restore empties the list
// (register_cache_clear), and keys read under an older generation (a clear came between)
// are not kept.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "app/core/db/database_gate.h"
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

    void clear() {
        std::lock_guard lock(mutex_);
        kept_.clear();
        ++generation_;
    }

  private:
    struct Entry {
        std::uint64_t engine = 0;
        core::RecordId owner = 0;
        std::shared_ptr<const Keys> keys;
    };
    std::mutex mutex_;
    std::list<Entry> kept_;
    std::uint64_t generation_ = 0;
};

}  // namespace zelmo::sales
