#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "app/core/records/record_base.h"

namespace zelmo::calculation {

// The number of the data key the process has installed, as far as kept plaintexts go: it
// changes whenever a key is installed, and there is none without a key.
std::optional<std::uint64_t> kept_key_number();

struct KeptRowStats {
    std::uint64_t hits = 0;    // records whose kept values were used
    std::uint64_t misses = 0;  // records read anew
    std::size_t entries = 0;
    std::size_t bytes = 0;
};

// What the calculate page deciphered from stored rows, kept by record id, process-wide,
// bounded in bytes. An entry holds the stored row (tokens as stored) beside what was read
// from it; a caller uses it only while the row it reads now is the same, so a hit is always
// right: writing a field always makes a fresh token. An entry may also say at which
// catalogue stamp its row was last found the same; while the stamp has not moved, the
// caller uses it without reading the row. Everything goes with the data key and with a
// restored database. `Entry` has a `bytes` member (its size, tokens included).
template <class Entry>
class KeptRows {
  public:
    // The owner registers clear() with register_cache_clear (a restored database).
    explicit KeptRows(std::size_t max_bytes) : shard_bytes_(max_bytes / SHARD_COUNT) {}
    KeptRows(const KeptRows&) = delete;
    KeptRows& operator=(const KeptRows&) = delete;

    // The generation to store under, or no value when nothing may be kept (no key).
    std::optional<std::uint64_t> usable_generation() {
        const auto key = kept_key_number();
        if (!key) return std::nullopt;
        if (seen_key_.load(std::memory_order_acquire) != *key) {
            std::lock_guard lock(drop_mutex_);
            if (seen_key_.load(std::memory_order_acquire) != *key) {
                drop_all();
                seen_key_.store(*key, std::memory_order_release);
            }
        }
        return generation_.load(std::memory_order_acquire);
    }

    // Calls use(entry) with the shard locked when an entry is kept for the id; use tells
    // whether it fits the stored row (and takes what it needs; it may note in the entry
    // when the row was found the same, never change its size). Counts the hit or the miss.
    template <class Use>
    bool use(core::RecordId id, Use&& use) {
        return find_and_use(id, use, true);
    }

    // The same before the row is read (use tells whether the entry needs no reading):
    // only a hit is counted, as the caller reads the row after a miss and asks use().
    template <class Use>
    bool use_unread(core::RecordId id, Use&& use) {
        return find_and_use(id, use, false);
    }

    // Keeps the entry unless the kept rows were dropped since `generation` was given.
    void store(core::RecordId id, Entry entry, std::uint64_t generation) {
        if (entry.bytes > shard_bytes_) return;
        Shard& shard = shard_of(id);
        std::lock_guard lock(shard.mutex);
        if (generation_.load(std::memory_order_acquire) != generation) return;
        if (const auto old = shard.entries.find(id); old != shard.entries.end()) {
            shard.bytes -= old->second.bytes;
            shard.entries.erase(old);
        }
        // A full shard starts afresh: what the current pages price is read again once.
        if (shard.bytes + entry.bytes > shard_bytes_) {
            shard.entries.clear();
            shard.bytes = 0;
        }
        shard.bytes += entry.bytes;
        shard.entries.emplace(id, std::move(entry));
    }

    KeptRowStats stats() {
        KeptRowStats stats;
        for (Shard& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            stats.hits += shard.hits;
            stats.misses += shard.misses;
            stats.entries += shard.entries.size();
            stats.bytes += shard.bytes;
        }
        return stats;
    }

    void clear() {
        std::lock_guard lock(drop_mutex_);
        drop_all();
    }

  private:
    static constexpr std::size_t SHARD_COUNT = 16;

    struct Shard {
        std::mutex mutex;
        std::unordered_map<core::RecordId, Entry> entries;
        std::size_t bytes = 0;
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
    };

    Shard& shard_of(core::RecordId id) {
        return shards_[static_cast<std::size_t>(id) % SHARD_COUNT];
    }

    template <class Use>
    bool find_and_use(core::RecordId id, Use& use, bool count_miss) {
        Shard& shard = shard_of(id);
        std::lock_guard lock(shard.mutex);
        const auto found = shard.entries.find(id);
        const bool hit = found != shard.entries.end() && use(found->second);
        if (hit || count_miss) ++(hit ? shard.hits : shard.misses);
        return hit;
    }

    // The number goes up first, so an entry read before cannot land in an emptied shard.
    void drop_all() {
        generation_.fetch_add(1, std::memory_order_acq_rel);
        for (Shard& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            shard.entries.clear();
            shard.bytes = 0;
        }
    }

    std::size_t shard_bytes_;
    std::array<Shard, SHARD_COUNT> shards_;
    std::mutex drop_mutex_;
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<std::uint64_t> seen_key_{0};
};

}  // namespace zelmo::calculation
