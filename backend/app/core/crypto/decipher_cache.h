#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace zelmo::core
