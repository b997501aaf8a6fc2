#include "app/core/security/passwords.h"

#include <charconv>
#include <stdexcept>

#include <openssl/evp.h>

#include "app/core/crypto/digest.h"

namespace zelmo::core {
namespace {

constexpr std::size_t key_bytes = 32;

bool is_production(const std::optional<std::string>& env) {
    std::string value = env.value_or("development");
    const auto first = value.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return false;
    value = value.substr(first, value.find_last_not_of(" \t\n\r\f\v") - first + 1);
    for (char& c : value) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return value == "production";
}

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
    return std::to_string(HASH_ITERATIONS) + "$" + base64_encode(salt, Base64Alphabet::url_safe) +
           "$" +
           base64_encode(pbkdf2_sha256(password, salt, HASH_ITERATIONS), Base64Alphabet::url_safe);
}

bool verify_password(std::string_view password, std::optional<std::string_view> stored_hash) {
    if (!stored_hash || stored_hash->empty()) return false;
    const std::string_view stored = *stored_hash;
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
        return constant_time_equal(pbkdf2_sha256(password, *salt, *count), *key);
    } catch (const std::exception&) {
        return false;
    }
}

std::string secret_key(const SessionSecretSources& sources) {
    if (sources.secret_key && !sources.secret_key->empty()) return *sources.secret_key;
    if (sources.desktop) {
        if (!sources.desktop_key_text) {
            throw std::logic_error("desktop_key_text fehlt für die Desktop-Ausgabe");
        }
        return sources.desktop_key_text();
    }
    if (is_production(sources.env)) {
        throw std::runtime_error("SECRET_KEY must be configured in production");
    }
    if (sources.development_secret && !sources.development_secret->empty()) {
        return *sources.development_secret;
    }
    throw std::runtime_error(std::string("SECRET_KEY or ") + DEV_SECRET_KEY_SETTING +
                             " must be configured");
}

}  // namespace zelmo::core
