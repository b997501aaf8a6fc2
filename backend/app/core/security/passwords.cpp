/*
 * Hashes and checks passwords, and settles the session secret. hash_password joins iteration
 * count, salt and derived key into one text; verify_password splits that text again, derives a key
 * with the stored count and salt, and compares the two. Raising HASH_ITERATIONS therefore affects
 * new hashes only.
 */
#include "app/core/security/passwords.h"

#include <charconv>
#include <stdexcept>

#include <openssl/evp.h>

#include "app/core/crypto/digest.h"
#include "app/core/crypto/secret_text.h"

namespace zelmo::core {
namespace {

constexpr std::size_t key_bytes = 32;

// Accepts a whole positive decimal int and nothing else: "200000" is read, while "200000x", "0"
// and a number too large for int give no value.
std::optional<int> read_count(std::string_view text) {
    int count = 0;
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, count);
    if (text.empty() || result.ec != std::errc{} || result.ptr != end || count < 1) {
        return std::nullopt;
    }
    return count;
}

}  // namespace

// Returns the 32 raw key bytes, which may include zero bytes, so the result is not printable text.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations) {
    std::string key(key_bytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(key.size()),
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
        throw std::runtime_error("PBKDF2 fehlgeschlagen");
    }
    return key;
}

std::string hash_password(std::string_view password) {
    const std::string salt = random_bytes(SALT_BYTES);
    // With 16 salt bytes (24 characters), 32 key bytes (44) and a six-digit count, the text is 6 +
    // 1 + 24 + 1 + 44 = 76 characters long.
    return std::to_string(HASH_ITERATIONS) + "$" + base64_encode(salt, Base64Alphabet::url_safe) +
           "$" +
           base64_encode(pbkdf2_sha256(password, salt, HASH_ITERATIONS), Base64Alphabet::url_safe);
}

bool verify_password(std::string_view password, std::optional<std::string_view> stored_hash) {
    if (!stored_hash || stored_hash->empty()) return false;
    const std::string_view stored = *stored_hash;
    // URL-safe Base64 contains no "$", so the first two separators split the text without doubt.
    const auto first = stored.find('$');
    if (first == std::string_view::npos) return false;
    const auto second = stored.find('$', first + 1);
    if (second == std::string_view::npos) return false;

    const auto count = read_count(stored.substr(0, first));
    const auto salt =
        base64_decode(stored.substr(first + 1, second - first - 1), Base64Alphabet::url_safe);
    const auto key = base64_decode(stored.substr(second + 1), Base64Alphabet::url_safe);
    if (!count || !salt || !key) return false;
    try {
        // The constant-time comparison keeps the duration from telling how many leading bytes
        // match. A failed derivation throws and is answered as a wrong password.
        return constant_time_equal(pbkdf2_sha256(password, *salt, *count), *key);
    } catch (const std::exception&) {
        return false;
    }
}

std::string secret_key(const SessionSecretSources& sources) {
    return settle_secret_text(sources.secret_key, sources.desktop, sources.desktop_key_text,
                              sources.env, sources.development_secret, "SECRET_KEY",
                              DEV_SECRET_KEY_SETTING);
}

}  // namespace zelmo::core
