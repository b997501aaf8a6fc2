#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelmo::core {

inline constexpr const char* HASH_ALGORITHM = "sha256";
inline constexpr int HASH_ITERATIONS = 200000;
inline constexpr int SALT_BYTES = 16;

// "200000$<salt>$<key>": PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes with a
// fresh random salt; salt and 32-byte key in URL-safe Base64 with padding.
std::string hash_password(std::string_view password);

// Checks against the count stored in the hash, so older counts stay valid. A missing
// or malformed hash is simply false, never an error.
bool verify_password(std::string_view password, std::optional<std::string_view> stored_hash);

// PBKDF2-HMAC-SHA-256 with a 32-byte result.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations);

// Where the session secret comes from, first match wins: SECRET_KEY (untrimmed, when not
// empty); in the desktop edition the text of secret.key; in production nothing, so the
// start fails; else the development secret, a setting without any built-in value.
inline constexpr const char* DEV_SECRET_KEY_SETTING = "ZELMO_DEV_SECRET_KEY";
struct SessionSecretSources {
    std::optional<std::string> secret_key{};  // SECRET_KEY
    bool desktop = false;
    std::function<std::string()> desktop_key_text{};  // desktop_secret_key
    std::optional<std::string> env{};                 // ENV, "development" when unset
    std::optional<std::string> development_secret{};  // ZELMO_DEV_SECRET_KEY
};
// Called once while the application is assembled; throws std::runtime_error when no
// secret can be settled.
std::string secret_key(const SessionSecretSources& sources);

}  // namespace zelmo::core
