#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/core/crypto/decipher_cache.h"
#include "app/core/crypto/field_encryption.h"

using namespace zelmo::core;

namespace {

std::string sixteen_bytes(char first) {
    std::string iv;
    for (char c = 0; c < 16; ++c) iv += static_cast<char>(first + c);
    return iv;
}

bool same(const DecipherCacheStats& a, const DecipherCacheStats& b) {
    return a.hits == b.hits && a.misses == b.misses && a.entries == b.entries && a.bytes == b.bytes;
}

}  // namespace

// A bulk read deciphers every token as the cached reader does, and leaves the cache as it
// found it: no look-up counted, nothing stored, what was there still there.
TEST(BulkDecipher, ReadsLikeTheCachedReaderAndLeavesTheCacheAlone) {
    install_data_key("bulk read key");
    const std::string own_key = derive_fernet_key("bulk read key");
    const std::string written = encrypt_text("Zürich");  // in the cache since written
    const std::string fresh = fernet_encrypt(own_key, "Bern", 7, sixteen_bytes(1));
    std::string broken_lines = fresh;
    broken_lines.insert(20, "\n");
    const struct {
        const char* name;
        std::optional<std::string> token;
        std::string expected;
    } cases[] = {
        {"written before", written, "Zürich"},
        {"never read", fresh, "Bern"},
        {"line breaks", broken_lines, "Bern"},
        {"enciphered empty text", fernet_encrypt(own_key, "", 7, sixteen_bytes(2)), ""},
        {"no value", std::nullopt, "fb"},
        {"empty", "", "fb"},
        {"not a token", "hello", "fb"},
        {"another key",
         fernet_encrypt(derive_fernet_key("another key"), "Genf", 7, sixteen_bytes(3)), "fb"},
        {"not ASCII", fresh + "ä", "fb"},
        {"plaintext not UTF-8", fernet_encrypt(own_key, "\xc3(", 7, sixteen_bytes(4)), "fb"},
    };
    const DecipherCacheStats before = decipher_cache_stats();
    for (const auto& c : cases)
        EXPECT_EQ(decrypt_text_uncached(c.token, "fb"), c.expected) << c.name;
    EXPECT_TRUE(same(decipher_cache_stats(), before));

    // The cached reader agrees, and still finds what was written before.
    for (const auto& c : cases) EXPECT_EQ(decrypt_text(c.token, "fb"), c.expected) << c.name;
    EXPECT_EQ(decipher_cache_stats().hits, before.hits + 1);
}
