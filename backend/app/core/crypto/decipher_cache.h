#pragma once

// Keyed by the stored token, which a write always makes anew (IVs from a pool per thread, made
// stale by a fork), so an entry can never be stale; emptied with a new data key. Bulk writes
// (`BulkEncryption`, the customer import) and bulk reads (`BulkDeciphering`, the exports) leave
// it alone.

#include <cstddef>
#include <cstdint>
#include <memory>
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
// the cache lives with its key and goes when another key is installed. Sharded; each
// shard keeps two generations: a full current one becomes the previous one (the older
// one is emptied and reused), and a hit in the previous one is copied into the current
// one, so what pages read stays.
//
// A generation is a fixed part of one mapped block: an open-addressing index and the
// entries appended after it. Storing copies the entry's bytes and allocates nothing.
//
// Reading takes no lock and writes nothing that other threads read, so hits scale over
// the cores. A writer (under its shard's lock) only appends and then publishes the index
// slot, except when it empties a generation or rebuilds its index: then it marks the
// shard's version, and a reader that saw the version change takes what it read for a
// miss. Every word a reader may meet is read and written as an atomic, and the reader
// checks each length against the block before following it, so a torn read can only
// give a miss.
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
    // Gives every entry and index back to the system; the cache stays usable and starts
    // empty. Readers that run meanwhile see misses.
    void release();

    static constexpr std::size_t shard_count = 32;

  private:
    struct Generation;
    struct Shard;
    struct Stripe;
    struct Place;
    std::uint64_t* slots(std::size_t shard, std::size_t generation) const;
    std::uint64_t* entries(std::size_t shard, std::size_t generation) const;
    // The token's slot in a generation (the shard is locked): where it is, or the free
    // slot it would take.
    Place probe(std::size_t shard, std::size_t generation, std::string_view token,
                std::uint64_t hash) const;
    // Under the shard's lock: stores unless the current generation holds the token.
    void store_locked(std::size_t shard, std::string_view token, std::uint64_t hash,
                      std::string_view plaintext);
    // Makes the current generation ready for an entry of `size` bytes: turns the
    // generations over when it is full, grows its index when it is crowded. True when
    // the index changed, so that a free slot found before is no longer the one.
    bool make_room(std::size_t shard, std::size_t size);
    void grow(std::size_t shard, std::size_t generation);

    std::size_t generation_bytes_;  // index and entries of one generation
    std::size_t slot_count_;        // the largest index, a power of two
    std::size_t entry_bytes_;       // room for entries in a generation
    std::size_t stride_;            // bytes from one generation to the next, whole pages
    std::size_t mapped_bytes_;
    char* block_;
    std::unique_ptr<Shard[]> shards_;
    std::unique_ptr<Stripe[]> stripes_;
};

}  // namespace zelmo::core
