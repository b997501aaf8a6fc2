#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelmo::core {

// What the installed data key has deciphered is kept, token to plaintext, up to 64 MiB
// for the process, so a page read again costs a look-up a field. Installing a key
// starts with an empty cache.
struct DecipherCacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::size_t entries = 0;
    std::size_t bytes = 0;
};
DecipherCacheStats decipher_cache_stats();

// Stored token -> plaintext, bounded in bytes. A token is never made again for another
// value and deciphering is a function of the token and the key, so a hit is always right;
// the cache lives with its key and goes when another key is installed. Sharded so that
// many threads reading pages rarely meet on one lock. Each shard keeps two generations:
// a full current one becomes the previous one (the older one is emptied and reused), and
// a hit in the previous one is copied into the current one, so what pages read stays.
//
// A generation is one block of bytes that entries are appended to and an open-addressing
// index over it, both made once and reused: storing an entry copies its bytes and
// allocates nothing, and dropping a generation frees nothing.
class DecipherCache {
  public:
    // The bound covers the entries' bytes and the indexes.
    explicit DecipherCache(std::size_t max_bytes);
    ~DecipherCache();
    DecipherCache(const DecipherCache&) = delete;
    DecipherCache& operator=(const DecipherCache&) = delete;

    // The hash find and store take, computed once per token.
    static std::uint64_t hash(std::string_view token);

    std::optional<std::string> find(std::string_view token, std::uint64_t hash);
    // An entry larger than a generation is not kept.
    void store(std::string_view token, std::uint64_t hash, std::string_view plaintext);
    DecipherCacheStats stats();
    // Frees every entry and index; the cache stays usable and starts empty.
    void release();

    static constexpr std::size_t shard_count = 32;

  private:
    struct Generation;
    struct Shard;
    Shard& shard_of(std::uint64_t hash);
    // The current generation with room for an entry of `size` bytes (the shard is locked).
    Generation& room_for(Shard& shard, std::size_t size);

    std::size_t generation_bytes_;  // index and entries of one generation
    std::size_t slot_count_;        // a power of two
    std::size_t arena_bytes_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace zelmo::core
