#include "app/core/crypto/decipher_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zelmo::core {

namespace {

// An index slot: where the entry starts in the generation's block (plus one, so that 0
// marks an empty slot) and the high half of its hash, which settles most probes without
// touching the entry.
struct Slot {
    std::uint32_t offset_plus_one = 0;
    std::uint32_t tag = 0;
};

// An entry in the block: the two lengths, the token, the plaintext, padded to 8 bytes.
constexpr std::size_t entry_header = 2 * sizeof(std::uint32_t);

constexpr std::size_t entry_bytes(std::size_t token, std::size_t plaintext) {
    return (entry_header + token + plaintext + 7) & ~std::size_t{7};
}

std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// The index starts small and doubles up to the cache's slot count, so a young cache
// touches little memory; once grown it stays for the generation's next rounds.
constexpr std::size_t first_slot_count = 256;

struct DecipherCache::Generation {
    std::unique_ptr<Slot[]> slots;  // made on the first store
    std::size_t capacity = 0;       // slots, a power of two
    std::unique_ptr<char[]> arena;
    std::size_t used = 0;
    std::size_t count = 0;

    std::string_view token_at(std::size_t offset) const {
        return {arena.get() + offset + entry_header, lengths(offset, 0)};
    }

    std::uint32_t lengths(std::size_t offset, std::size_t which) const {
        std::uint32_t n;
        std::memcpy(&n, arena.get() + offset + which * sizeof n, sizeof n);
        return n;
    }

    // The entry's offset, or none.
    std::optional<std::size_t> find(std::string_view token, std::uint64_t hash) const {
        if (!slots) return std::nullopt;
        const std::size_t mask = capacity - 1;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots[i];
            if (slot.offset_plus_one == 0) return std::nullopt;
            if (slot.tag != tag) continue;
            const std::size_t offset = slot.offset_plus_one - 1;
            if (lengths(offset, 0) == token.size() &&
                std::memcmp(arena.get() + offset + entry_header, token.data(), token.size()) == 0)
                return offset;
        }
    }

    std::string_view plaintext(std::size_t offset) const {
        return {arena.get() + offset + entry_header + lengths(offset, 0), lengths(offset, 1)};
    }

    // The caller has made room.
    void append(std::string_view token, std::uint64_t hash, std::string_view plaintext) {
        const auto token_size = static_cast<std::uint32_t>(token.size());
        const auto plain_size = static_cast<std::uint32_t>(plaintext.size());
        char* at = arena.get() + used;
        std::memcpy(at, &token_size, sizeof token_size);
        std::memcpy(at + sizeof token_size, &plain_size, sizeof plain_size);
        std::memcpy(at + entry_header, token.data(), token.size());
        if (!plaintext.empty())
            std::memcpy(at + entry_header + token.size(), plaintext.data(), plaintext.size());
        place(used, hash);
        used += entry_bytes(token.size(), plaintext.size());
        ++count;
    }

    void place(std::size_t offset, std::uint64_t hash) {
        const std::size_t mask = capacity - 1;
        std::size_t i = hash & mask;
        while (slots[i].offset_plus_one != 0) i = (i + 1) & mask;
        slots[i] = {static_cast<std::uint32_t>(offset + 1), static_cast<std::uint32_t>(hash >> 32)};
    }

    // A larger index over the same entries; their hashes are taken again from the tokens.
    void grow(std::size_t new_capacity) {
        const std::unique_ptr<Slot[]> old = std::move(slots);
        const std::size_t old_capacity = capacity;
        slots = std::make_unique<Slot[]>(new_capacity);
        capacity = new_capacity;
        for (std::size_t i = 0; i < old_capacity; ++i)
            if (old[i].offset_plus_one != 0) {
                const std::size_t offset = old[i].offset_plus_one - 1;
                place(offset, DecipherCache::hash(token_at(offset)));
            }
    }

    void clear() {
        if (slots) std::memset(static_cast<void*>(slots.get()), 0, capacity * sizeof(Slot));
        used = 0;
        count = 0;
    }
};

struct DecipherCache::Shard {
    std::mutex mutex;
    std::array<Generation, 2> generations;
    std::size_t current = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

DecipherCache::DecipherCache(std::size_t max_bytes)
    : generation_bytes_(max_bytes / shard_count / 2),
      // About one slot for every 64 bytes of the generation: tokens alone are longer.
      slot_count_(std::max<std::size_t>(8, std::bit_floor(generation_bytes_ / 64))),
      arena_bytes_(generation_bytes_ > slot_count_ * sizeof(Slot)
                       ? generation_bytes_ - slot_count_ * sizeof(Slot)
                       : 0),
      shards_(std::make_unique<Shard[]>(shard_count)) {}

DecipherCache::~DecipherCache() = default;

std::uint64_t DecipherCache::hash(std::string_view token) {
    // Eight bytes at a time with a multiply and a shift; the final mix spreads every
    // input bit over the slot, tag and shard bits.
    std::uint64_t h = 0x243f6a8885a308d3ULL ^ (token.size() * 0x9e3779b97f4a7c15ULL);
    const char* p = token.data();
    std::size_t n = token.size();
    for (; n >= 8; p += 8, n -= 8) {
        h = (h ^ load64(p)) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    }
    if (n > 0) {
        std::uint64_t tail = 0;
        std::memcpy(&tail, p, n);
        h = (h ^ tail) * 0x9e3779b97f4a7c15ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

DecipherCache::Shard& DecipherCache::shard_of(std::uint64_t hash) {
    // The low bits pick the slot; the top five the shard.
    return shards_[(hash >> 59) % shard_count];
}

std::optional<std::string> DecipherCache::find(std::string_view token, std::uint64_t hash) {
    Shard& shard = shard_of(hash);
    std::lock_guard lock(shard.mutex);
    Generation& current = shard.generations[shard.current];
    if (const auto at = current.find(token, hash)) {
        ++shard.hits;
        return std::string(current.plaintext(*at));
    }
    Generation& previous = shard.generations[1 - shard.current];
    if (const auto at = previous.find(token, hash)) {
        ++shard.hits;
        std::string plaintext(previous.plaintext(*at));
        // The copy above is taken first: making room may empty the previous generation.
        room_for(shard, entry_bytes(token.size(), plaintext.size())).append(token, hash, plaintext);
        return plaintext;
    }
    ++shard.misses;
    return std::nullopt;
}

void DecipherCache::store(std::string_view token, std::uint64_t hash, std::string_view plaintext) {
    const std::size_t size = entry_bytes(token.size(), plaintext.size());
    if (size > arena_bytes_ || token.size() > UINT32_MAX || plaintext.size() > UINT32_MAX) return;
    Shard& shard = shard_of(hash);
    std::lock_guard lock(shard.mutex);
    if (shard.generations[shard.current].find(token, hash)) return;
    room_for(shard, size).append(token, hash, plaintext);
}

DecipherCache::Generation& DecipherCache::room_for(Shard& shard, std::size_t size) {
    Generation* current = &shard.generations[shard.current];
    // At most three quarters of the slots are used, so that probes stay short.
    if (current->used + size > arena_bytes_ || (current->count + 1) * 4 > slot_count_ * 3) {
        // The current generation is full: it becomes the previous one, whose entries go.
        shard.current = 1 - shard.current;
        current = &shard.generations[shard.current];
        current->clear();
    }
    if (!current->slots) {
        current->capacity = std::min(slot_count_, first_slot_count);
        current->slots = std::make_unique<Slot[]>(current->capacity);
        current->arena.reset(new char[arena_bytes_]);
    }
    if ((current->count + 1) * 4 > current->capacity * 3 && current->capacity < slot_count_)
        current->grow(current->capacity * 2);
    return *current;
}

void DecipherCache::release() {
    for (std::size_t s = 0; s < shard_count; ++s) {
        Shard& shard = shards_[s];
        std::lock_guard lock(shard.mutex);
        for (Generation& generation : shard.generations) generation = Generation{};
        shard.current = 0;
    }
}

DecipherCacheStats DecipherCache::stats() {
    DecipherCacheStats total;
    for (std::size_t s = 0; s < shard_count; ++s) {
        Shard& shard = shards_[s];
        std::lock_guard lock(shard.mutex);
        total.hits += shard.hits;
        total.misses += shard.misses;
        for (const Generation& generation : shard.generations) {
            total.entries += generation.count;
            total.bytes += generation.used + generation.capacity * sizeof(Slot);
        }
    }
    return total;
}

}  // namespace zelmo::core
