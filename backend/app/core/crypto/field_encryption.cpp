#include "app/core/crypto/field_encryption.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "app/core/crypto/decipher_cache.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/fernet_cipher.h"
#include "app/core/crypto/secret_text.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {
namespace {

constexpr std::size_t block_size = 16;
constexpr std::size_t decipher_cache_bytes = std::size_t{64} << 20;

// The process's key: its cipher and the cache of what it deciphered.
struct InstalledKey {
    explicit InstalledKey(std::string_view key)
        : cipher(key), digest_key(hmac_sha256(key, "zelmo keyed digest")) {}
    FernetCipher cipher;
    // Its own key, so a digest never reveals anything about the cipher's key.
    const HmacSha256Key digest_key;
    mutable DecipherCache cache{decipher_cache_bytes};
};

// Only install_data_key stores into these: the key (under the lock), then its number.
std::mutex installed_key_mutex;
std::shared_ptr<const InstalledKey> installed_key;
std::atomic<std::uint64_t> installed_key_number{0};

// The installed key as this thread last saw it. Taking the shared pointer counts a
// reference on one cache line for every field of every thread, which under many
// connections costs more than the deciphering; the thread keeps its own reference and
// looks only at the key's number, which changes when a key is installed, so the lock is
// taken once per thread and key.
const InstalledKey* current_key() {
    thread_local std::shared_ptr<const InstalledKey> held;
    thread_local std::uint64_t held_number = 0;
    const std::uint64_t number = installed_key_number.load(std::memory_order_acquire);
    if (number != held_number) {
        std::lock_guard lock(installed_key_mutex);
        held = installed_key;
        held_number = number;
    }
    return held.get();
}

thread_local bool bulk_encryption = false;
thread_local bool bulk_deciphering = false;

// A child of fork() must never hand out the IVs its parent drew: each fork makes the
// threads' pools stale.
std::atomic<std::uint64_t> fork_count{0};

// Initialisation vectors from a pool per thread, refilled from the secure source a few
// hundred at a time: one draw per field cost as much as the encryption (the generator's
// lock and a fork check per call).
std::string next_iv() {
    static const bool watching_forks = [] {
        return pthread_atfork(nullptr, nullptr,
                              [] { fork_count.fetch_add(1, std::memory_order_relaxed); }) == 0;
    }();
    struct Pool {
        std::string bytes;
        std::size_t used = 0;
        std::uint64_t forks = 0;
    };
    thread_local Pool pool;
    const std::uint64_t forks = fork_count.load(std::memory_order_relaxed);
    if (!watching_forks) return random_bytes(block_size);
    if (pool.used + block_size > pool.bytes.size() || pool.forks != forks) {
        pool.bytes = random_bytes(block_size * 256);
        pool.used = 0;
        pool.forks = forks;
    }
    std::string iv = pool.bytes.substr(pool.used, block_size);
    pool.used += block_size;
    return iv;
}

// Eight bytes at a time: every token read that misses the cache passes through here.
bool is_ascii(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t bits = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        bits |= word;
    }
    for (; n > 0; ++p, --n) bits |= static_cast<unsigned char>(*p);
    return (bits & 0x8080808080808080ULL) == 0;
}

// Most plaintexts are ASCII, which the word-wise test settles; only the others are decoded.
bool is_text(std::string_view plaintext) { return is_ascii(plaintext) || is_valid_utf8(plaintext); }

}  // namespace

std::string data_key_text(const DataKeySources& sources) {
    return settle_secret_text(sources.data_encryption_key, sources.desktop,
                              sources.desktop_key_text, sources.env, sources.development_key_text,
                              "DATA_ENCRYPTION_KEY", DEV_DATA_KEY_SETTING);
}

std::string derive_fernet_key(std::string_view key_text) {
    if (is_ascii(key_text)) {
        const auto decoded = base64_decode(key_text, Base64Alphabet::url_safe);
        if (decoded && decoded->size() == 32) return std::string(key_text);
    }
    return base64_encode(sha256(key_text), Base64Alphabet::url_safe, true);
}

std::string fernet_encrypt(std::string_view key, std::string_view plaintext,
                           std::uint64_t timestamp, std::string_view iv) {
    return FernetCipher(key).encrypt(plaintext, timestamp, iv);
}

std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token) {
    return FernetCipher(key).decrypt(token);
}

void install_data_key(std::string_view key_text) {
    auto next = std::make_shared<const InstalledKey>(derive_fernet_key(key_text));
    std::shared_ptr<const InstalledKey> previous;
    {
        std::lock_guard lock(installed_key_mutex);
        previous = std::exchange(installed_key, std::move(next));
    }
    installed_key_number.fetch_add(1, std::memory_order_release);
    // Threads that have not read a field since still hold the old key: its plaintexts go
    // now, not when the last of them comes back.
    if (previous) previous->cache.release();
}

BulkEncryption::BulkEncryption() : outer_(!bulk_encryption) { bulk_encryption = true; }

BulkEncryption::~BulkEncryption() {
    if (outer_) bulk_encryption = false;
}

BulkDeciphering::BulkDeciphering() : outer_(!bulk_deciphering) { bulk_deciphering = true; }

BulkDeciphering::~BulkDeciphering() {
    if (outer_) bulk_deciphering = false;
}

bool data_key_installed() { return current_key() != nullptr; }

std::uint64_t data_key_number() { return installed_key_number.load(std::memory_order_acquire); }

std::string data_key_digest(std::string_view text) {
    const auto* key = current_key();
    if (!key) throw std::logic_error("data_key_digest ohne installierten Datenschlüssel");
    return hex_encode(key->digest_key.mac(text));
}

DecipherCacheStats decipher_cache_stats() {
    const auto* key = current_key();
    return key ? key->cache.stats() : DecipherCacheStats{};
}

std::string encrypt_text(std::optional<std::string_view> value) {
    const auto* key = current_key();
    if (!key) throw std::logic_error("encrypt_text ohne installierten Datenschlüssel");
    const std::string_view text = value.value_or(std::string_view{});
    if (!is_valid_utf8(text)) throw std::invalid_argument("Text ist kein gültiges UTF-8");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::string token =
        key->cipher.encrypt(text, static_cast<std::uint64_t>(now.count()), next_iv());
    // What is written is read back soon after (the page after the save).
    if (!bulk_encryption) key->cache.store(token, DecipherCache::hash(token), text);
    return token;
}

std::string decrypt_text(std::optional<std::string_view> token, std::string_view fallback) {
    if (!token || token->empty()) return std::string(fallback);
    const auto* key = current_key();
    if (!key) return std::string(fallback);
    try {
        const std::uint64_t hash = DecipherCache::hash(*token);
        // The cache holds only tokens that deciphered (all ASCII), so a hit needs no check.
        if (auto cached = key->cache.find(*token, hash)) return std::move(*cached);
        if (!is_ascii(*token)) return std::string(fallback);
        auto plaintext = key->cipher.decrypt(*token);
        if (!plaintext || !is_text(*plaintext)) return std::string(fallback);
        if (!bulk_deciphering) key->cache.store(*token, hash, *plaintext);
        return std::move(*plaintext);
    } catch (const std::exception&) {
        return std::string(fallback);
    }
}

std::string encrypt_json(const nlohmann::ordered_json& value) {
    return encrypt_text(write_json(value, {.indent = -1, .ensure_ascii = true}));
}

nlohmann::ordered_json decrypt_json(std::optional<std::string_view> token) {
    return decrypt_json(token, nlohmann::ordered_json::object());
}

nlohmann::ordered_json decrypt_json(std::optional<std::string_view> token,
                                    const nlohmann::ordered_json& fallback) {
    const std::string text = decrypt_text(token, "");
    if (text.empty()) return fallback;
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : fallback;
}

std::string decrypt_text_uncached(std::optional<std::string_view> token,
                                  std::string_view fallback) {
    if (!token || token->empty() || !is_ascii(*token)) return std::string(fallback);
    const auto* key = current_key();
    if (!key) return std::string(fallback);
    try {
        auto plaintext = key->cipher.decrypt(*token);
        if (!plaintext || !is_valid_utf8(*plaintext)) return std::string(fallback);
        return std::move(*plaintext);
    } catch (const std::exception&) {
        return std::string(fallback);
    }
}

}  // namespace zelmo::core
