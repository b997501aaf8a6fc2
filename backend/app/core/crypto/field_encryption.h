#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

// Settles the process's data key from the key text (once, at start). A key text
// that is the URL-safe Base64 of 32 bytes is the Fernet key itself; any other
// text goes through SHA-256. The cipher is then shared read-only by all threads without
// a lock. Replacing it (a second call) is safe for readers that run meanwhile, but it is
// meant only for moments when no request runs, so that no request mixes two keys.
void install_data_key(std::string_view key_text);
// Changes with every installed key (0 before the first), so what was deciphered under
// one key is told apart from what another reads.
std::uint64_t data_key_number();
bool data_key_installed();

// A searchable key of a text that is not the text: HMAC-SHA256 under a key derived from
// the installed data key, as 64 hexadecimal digits. Equal texts give equal keys under
// one data key; the key itself never leaves the process. Throws std::logic_error when
// no key is installed.
std::string data_key_digest(std::string_view text);

// Every enciphered column is written and read through these four. The readers
// never throw: an empty column or an unreadable token gives the fallback.
// encrypt_text throws std::logic_error when no key is installed and
// std::invalid_argument for text that is not UTF-8 (it could never be read back).
std::string encrypt_text(std::optional<std::string_view> value);
std::string decrypt_text(std::optional<std::string_view> token, std::string_view fallback = "");
std::string encrypt_json(const nlohmann::ordered_json& value);
// Without a fallback, an empty object is the fallback.
nlohmann::ordered_json decrypt_json(std::optional<std::string_view> token);
nlohmann::ordered_json decrypt_json(std::optional<std::string_view> token,
                                    const nlohmann::ordered_json& fallback);

// Where the key text comes from, first match wins: DATA_ENCRYPTION_KEY (untrimmed, when
// not empty); in the desktop edition the text of secret.key (read or made on demand);
// in production nothing, so the start fails; else the development key text, a setting
// of the installation without any built-in value.
inline constexpr const char* DEV_DATA_KEY_SETTING = "ZELMO_DEV_DATA_ENCRYPTION_KEY";
struct DataKeySources {
    std::optional<std::string> data_encryption_key{};  // DATA_ENCRYPTION_KEY
    bool desktop = false;
    std::function<std::string()> desktop_key_text{};    // desktop_secret_key
    std::optional<std::string> env{};                   // ENV, "development" when unset
    std::optional<std::string> development_key_text{};  // ZELMO_DEV_DATA_ENCRYPTION_KEY
};
// Throws std::runtime_error when no key text can be settled.
std::string data_key_text(const DataKeySources& sources);

// The Fernet key (URL-safe Base64 of 32 bytes, 44 characters) for a key text.
std::string derive_fernet_key(std::string_view key_text);

// Fernet tokens as the public format defines them, for the tests and the cipher above.
// `key` is a Fernet key text, `iv` 16 bytes; both throw std::invalid_argument when not.
std::string fernet_encrypt(std::string_view key, std::string_view plaintext,
                           std::uint64_t timestamp, std::string_view iv);
// The plaintext bytes, or no value for a token that is malformed, altered or made with
// another key. The recorded time is not checked: tokens do not expire.
std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token);

// As decrypt_text, but the decipher cache is neither read nor filled: for bulk reads (a
// whole catalogue at once) whose values are read once and would only push out of the
// cache what the pages read.
std::string decrypt_text_uncached(std::optional<std::string_view> token,
                                  std::string_view fallback = "");

// While one lives, what encrypt_text writes on this thread is not kept in the decipher
// cache: for bulk writes (an import of many rows) that no page reads back soon, and that
// would fill the cache and push out what the pages read.
class BulkEncryption {
  public:
    BulkEncryption();
    ~BulkEncryption();
    BulkEncryption(const BulkEncryption&) = delete;
    BulkEncryption& operator=(const BulkEncryption&) = delete;

  private:
    bool outer_;
};

// While one lives, what decrypt_text deciphers on this thread is not kept in the decipher
// cache (what it holds is still used): for bulk reads (an export of the whole catalogue)
// that would fill the cache with values no page reads back soon.
class BulkDeciphering {
  public:
    BulkDeciphering();
    ~BulkDeciphering();
    BulkDeciphering(const BulkDeciphering&) = delete;
    BulkDeciphering& operator=(const BulkDeciphering&) = delete;

  private:
    bool outer_;
};

}  // namespace zelmo::core
