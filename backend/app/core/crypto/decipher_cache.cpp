#include "app/core/crypto/decipher_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>

namespace zelmo::core {

namespace {

// An index slot is one word, so that a reader loads it whole: the high half of the hash,
// which settles most probes without touching the entry, and where the entry starts in the
// generation's entries plus one, so that 0 marks an empty slot.
constexpr std::uint64_t tag_bits = 0xffffffff00000000ULL;
constexpr std::uint64_t make_slot(std::size_t offset, std::uint64_t hash) {
    return (hash & tag_bits) | static_cast<std::uint64_t>(offset + 1);
}

// An entry: one word with the two lengths (token in the low half), then the token and the
// plaintext, padded to whole words.
constexpr std::size_t word = sizeof(std::uint64_t);
constexpr std::size_t entry_bytes(std::size_t token, std::size_t plaintext) {
    return (word + token + plaintext + word - 1) & ~(word - 1);
}

// The index starts small and doubles up to the cache's slot count, so a young cache
// touches little memory; once grown it stays for the generation's next rounds.
constexpr std::size_t first_slot_count = 256;

std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Readers meet words that a writer may be changing, so every word of the block is read
// and written through atomics: acquire and release, so that a reader that read any word
// of a change also sees the version the writer marked before it (on x86 these are plain
// moves). A slot is written after its entry, so a reader that sees it sees the entry.
std::uint64_t read_word(const std::uint64_t* at) {
    return std::atomic_ref<std::uint64_t>(*const_cast<std::uint64_t*>(at))
        .load(std::memory_order_acquire);
}
void write_word(std::uint64_t* at, std::uint64_t value) {
    std::atomic_ref<std::uint64_t>(*at).store(value, std::memory_order_release);
}

// Whether the words at `words` begin with the bytes of `text`.
bool begins_with(const std::uint64_t* words, std::string_view text) {
    const std::size_t whole = text.size() / word;
    for (std::size_t i = 0; i < whole; ++i)
        if (read_word(words + i) != load64(text.data() + i * word)) return false;
    const std::size_t tail = text.size() % word;
    if (tail == 0) return true;
    const std::uint64_t last = read_word(words + whole);
    return std::memcmp(&last, text.data() + whole * word, tail) == 0;
}

// Copies `size` bytes from `offset` (in bytes) of the words into `out`.
void copy_out(const std::uint64_t* words, std::size_t offset, char* out, std::size_t size) {
    std::size_t at = offset;
    const std::size_t end = offset + size;
    while (at < end) {
        const std::size_t index = at / word;
        const std::size_t from = at % word;
        const std::size_t take = std::min(word - from, end - at);
        const std::uint64_t value = read_word(words + index);
        std::memcpy(out + (at - offset), reinterpret_cast<const char*>(&value) + from, take);
        at += take;
    }
}

// Each thread counts its hits and misses on a line of its own.
constexpr std::size_t stripe_count = 64;
std::atomic<std::size_t> next_stripe{0};
std::size_t thread_stripe() {
    thread_local const std::size_t stripe =
        next_stripe.fetch_add(1, std::memory_order_relaxed) % stripe_count;
    return stripe;
}

void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

std::size_t whole_pages(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

// The writer's own account of a generation, read and changed under the shard's lock.
struct DecipherCache::Generation {
    std::size_t capacity = 0;  // slots in use, a power of two; 0 before the first store
    std::size_t used = 0;      // bytes of entries
    std::size_t count = 0;
};

struct alignas(64) DecipherCache::Shard {
    // What readers look at, changed only by a writer holding the lock: the version is odd
    // while a generation is emptied or re-indexed, and goes up by two each time.
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::size_t> current{0};
    std::array<std::atomic<std::size_t>, 2> masks{};  // capacity - 1; 0 before the first store
    // The writers' part, on lines of its own.
    alignas(64) std::mutex mutex;
    std::array<Generation, 2> generations;
    std::string entry;  // the entry being stored, assembled before it is copied in
    std::atomic<const std::uint64_t*> next_entry{nullptr};  // where the next entry goes

    // The words written after begin_change are release stores, so a reader that reads one
    // of them finds the version changed; the read-modify-write also puts the mark out
    // before release() lets the system empty the pages.
    void begin_change() { version.fetch_add(1, std::memory_order_acq_rel); }
    void end_change() {
        version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
};

struct alignas(64) DecipherCache::Stripe {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
};

struct DecipherCache::Place {
    bool found = false;
    std::size_t slot = 0;
};

DecipherCache::DecipherCache(std::size_t max_bytes)
    : generation_bytes_(max_bytes / shard_count / 2),
      // About one slot for every 64 bytes of the generation: tokens alone are longer.
      slot_count_(std::max<std::size_t>(8, std::bit_floor(generation_bytes_ / 64))),
      entry_bytes_(generation_bytes_ > slot_count_ * word
                       ? (generation_bytes_ - slot_count_ * word) & ~(word - 1)
                       : 0),
      stride_(whole_pages(slot_count_ * word + entry_bytes_)),
      mapped_bytes_(stride_ * shard_count * 2),
      block_(nullptr),
      shards_(std::make_unique<Shard[]>(shard_count)),
      stripes_(std::make_unique<Stripe[]>(stripe_count)) {
    // Pages come from the system on first touch and go back with release().
    void* mapped = ::mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    block_ = static_cast<char*>(mapped);
}

DecipherCache::~DecipherCache() { ::munmap(block_, mapped_bytes_); }

std::uint64_t* DecipherCache::slots(std::size_t shard, std::size_t generation) const {
    return reinterpret_cast<std::uint64_t*>(block_ + (shard * 2 + generation) * stride_);
}

std::uint64_t* DecipherCache::entries(std::size_t shard, std::size_t generation) const {
    return slots(shard, generation) + slot_count_;
}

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

namespace {

// The shard from the top five bits of the hash; the low bits pick the slot.
std::size_t shard_of(std::uint64_t hash) { return (hash >> 59) % DecipherCache::shard_count; }

// The plaintext of `token` in one generation as it reads now; the caller checks the
// shard's version before trusting it. Lengths are checked against the generation before
// they are followed, since a generation being emptied can show anything.
std::optional<std::string> read_entry(const std::uint64_t* slots, const std::uint64_t* entries,
                                      std::size_t mask, std::size_t entry_room,
                                      std::string_view token, std::uint64_t hash) {
    const std::uint64_t tag = hash & tag_bits;
    std::size_t i = hash & mask;
    for (std::size_t probes = 0; probes <= mask; ++probes, i = (i + 1) & mask) {
        const std::uint64_t slot = read_word(slots + i);
        if (slot == 0) return std::nullopt;
        if ((slot & tag_bits) != tag) continue;
        const std::size_t offset = static_cast<std::uint32_t>(slot) - 1;
        if (offset % word != 0 || offset >= entry_room) continue;
        const std::uint64_t lengths = read_word(entries + offset / word);
        const std::size_t token_size = static_cast<std::uint32_t>(lengths);
        const std::size_t plain_size = lengths >> 32;
        if (token_size != token.size() || entry_bytes(token_size, plain_size) > entry_room - offset)
            continue;
        if (!begins_with(entries + offset / word + 1, token)) continue;
        std::string plaintext(plain_size, '\0');
        copy_out(entries, offset + word + token_size, plaintext.data(), plain_size);
        return plaintext;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> DecipherCache::find(std::string_view token, std::uint64_t hash) {
    const std::size_t s = shard_of(hash);
    Shard& shard = shards_[s];
    Stripe& stripe = stripes_[thread_stripe()];
    const std::uint64_t version = shard.version.load(std::memory_order_acquire);
    if (version % 2 == 0) {
        const std::size_t current = shard.current.load(std::memory_order_relaxed);
        // On a miss both generations' slots are lines from memory: ask for them together.
        for (const std::size_t g : {current, 1 - current})
            __builtin_prefetch(slots(s, g) +
                               (hash & shard.masks[g].load(std::memory_order_relaxed)));
        for (const std::size_t g : {current, 1 - current}) {
            const std::size_t mask = shard.masks[g].load(std::memory_order_relaxed);
            if (mask == 0) continue;
            auto plaintext =
                read_entry(slots(s, g), entries(s, g), mask, entry_bytes_, token, hash);
            // A generation emptied or re-indexed meanwhile: what was read may be torn.
            if (shard.version.load(std::memory_order_relaxed) != version) break;
            if (!plaintext) continue;
            count(stripe.hits);
            if (g != current) {
                std::lock_guard lock(shard.mutex);
                store_locked(s, token, hash, *plaintext);
            }
            return plaintext;
        }
    }
    count(stripe.misses);
    // A miss is mostly followed by a store: the lines the entry goes to are fetched
    // while the token is deciphered.
    if (const std::uint64_t* next = shard.next_entry.load(std::memory_order_relaxed)) {
        for (std::size_t line = 0; line < 3; ++line) __builtin_prefetch(next + line * 8, 1);
    }
    return std::nullopt;
}

DecipherCache::Place DecipherCache::probe(std::size_t shard, std::size_t generation,
                                          std::string_view token, std::uint64_t hash) const {
    const std::size_t mask = shards_[shard].generations[generation].capacity - 1;
    const std::uint64_t* index = slots(shard, generation);
    const std::uint64_t* words = entries(shard, generation);
    const std::uint64_t tag = hash & tag_bits;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        const std::uint64_t slot = read_word(index + i);
        if (slot == 0) return {false, i};
        if ((slot & tag_bits) != tag) continue;
        const std::size_t offset = static_cast<std::uint32_t>(slot) - 1;
        if (static_cast<std::uint32_t>(read_word(words + offset / word)) == token.size() &&
            begins_with(words + offset / word + 1, token))
            return {true, i};
    }
}

void DecipherCache::store(std::string_view token, std::uint64_t hash, std::string_view plaintext) {
    const std::size_t size = entry_bytes(token.size(), plaintext.size());
    if (size > entry_bytes_ || token.size() > UINT32_MAX || plaintext.size() > UINT32_MAX) return;
    const std::size_t s = shard_of(hash);
    std::lock_guard lock(shards_[s].mutex);
    store_locked(s, token, hash, plaintext);
}

void DecipherCache::store_locked(std::size_t s, std::string_view token, std::uint64_t hash,
                                 std::string_view plaintext) {
    Shard& shard = shards_[s];
    const std::size_t size = entry_bytes(token.size(), plaintext.size());
    std::size_t g = shard.current.load(std::memory_order_relaxed);
    // One probe tells whether the token is there and, if not, where it goes.
    Place place;
    if (shard.generations[g].capacity != 0) {
        place = probe(s, g, token, hash);
        if (place.found) return;
    }
    const bool probed = shard.generations[g].capacity != 0;
    if (make_room(s, size) || !probed) {
        g = shard.current.load(std::memory_order_relaxed);
        place = probe(s, g, token, hash);
    }
    Generation& generation = shard.generations[g];

    // The entry is assembled first, then copied in word by word.
    std::string& entry = shard.entry;
    entry.assign(size, '\0');
    const std::uint64_t lengths = static_cast<std::uint64_t>(plaintext.size()) << 32 | token.size();
    std::memcpy(entry.data(), &lengths, word);
    std::memcpy(entry.data() + word, token.data(), token.size());
    if (!plaintext.empty())
        std::memcpy(entry.data() + word + token.size(), plaintext.data(), plaintext.size());
    std::uint64_t* at = entries(s, g) + generation.used / word;
    for (std::size_t i = 0; i < size / word; ++i)
        write_word(at + i, load64(entry.data() + i * word));
    write_word(slots(s, g) + place.slot, make_slot(generation.used, hash));
    generation.used += size;
    ++generation.count;
    shard.next_entry.store(entries(s, g) + generation.used / word, std::memory_order_relaxed);
}

bool DecipherCache::make_room(std::size_t s, std::size_t size) {
    Shard& shard = shards_[s];
    std::size_t g = shard.current.load(std::memory_order_relaxed);
    Generation* current = &shard.generations[g];
    bool changed = false;
    // At most three quarters of the slots are used, so that probes stay short.
    if (current->used + size > entry_bytes_ || (current->count + 1) * 4 > slot_count_ * 3) {
        // The current generation is full: it becomes the previous one, whose entries go.
        g = 1 - g;
        current = &shard.generations[g];
        shard.begin_change();
        std::uint64_t* index = slots(s, g);
        for (std::size_t i = 0; i < current->capacity; ++i) write_word(index + i, 0);
        current->used = 0;
        current->count = 0;
        shard.current.store(g, std::memory_order_relaxed);
        shard.end_change();
        changed = true;
    }
    if (current->capacity == 0) {
        // The pages are fresh (or given back): the index reads as empty.
        current->capacity = std::min(slot_count_, first_slot_count);
        shard.masks[g].store(current->capacity - 1, std::memory_order_relaxed);
        changed = true;
    }
    if ((current->count + 1) * 4 > current->capacity * 3 && current->capacity < slot_count_) {
        grow(s, g);
        changed = true;
    }
    return changed;
}

void DecipherCache::grow(std::size_t s, std::size_t g) {
    // A larger index over the same entries, in place; their hashes are taken again from
    // the tokens.
    Shard& shard = shards_[s];
    Generation& generation = shard.generations[g];
    std::uint64_t* index = slots(s, g);
    const std::uint64_t* words = entries(s, g);
    shard.begin_change();
    for (std::size_t i = 0; i < generation.capacity; ++i) write_word(index + i, 0);
    generation.capacity *= 2;
    const std::size_t mask = generation.capacity - 1;
    std::string token;
    for (std::size_t offset = 0; offset < generation.used;) {
        const std::uint64_t lengths = read_word(words + offset / word);
        const std::size_t token_size = static_cast<std::uint32_t>(lengths);
        token.resize(token_size);
        copy_out(words, offset + word, token.data(), token_size);
        const std::uint64_t h = hash(token);
        std::size_t i = h & mask;
        while (read_word(index + i) != 0) i = (i + 1) & mask;
        write_word(index + i, make_slot(offset, h));
        offset += entry_bytes(token_size, lengths >> 32);
    }
    shard.masks[g].store(mask, std::memory_order_relaxed);
    shard.end_change();
}

void DecipherCache::release() {
    for (std::size_t s = 0; s < shard_count; ++s) {
        Shard& shard = shards_[s];
        std::lock_guard lock(shard.mutex);
        shard.begin_change();
        // The pages go back to the system; touched again they come back empty.
        ::madvise(slots(s, 0), 2 * stride_, MADV_DONTNEED);
        for (std::size_t g = 0; g < 2; ++g) {
            shard.generations[g] = Generation{};
            shard.masks[g].store(0, std::memory_order_relaxed);
        }
        shard.current.store(0, std::memory_order_relaxed);
        shard.next_entry.store(nullptr, std::memory_order_relaxed);
        shard.entry = std::string();
        shard.end_change();
    }
}

DecipherCacheStats DecipherCache::stats() {
    DecipherCacheStats total;
    for (std::size_t s = 0; s < stripe_count; ++s) {
        total.hits += stripes_[s].hits.load(std::memory_order_relaxed);
        total.misses += stripes_[s].misses.load(std::memory_order_relaxed);
    }
    for (std::size_t s = 0; s < shard_count; ++s) {
        Shard& shard = shards_[s];
        std::lock_guard lock(shard.mutex);
        for (const Generation& generation : shard.generations) {
            total.entries += generation.count;
            total.bytes += generation.used + generation.capacity * word;
        }
    }
    return total;
}

}  // namespace zelmo::core
