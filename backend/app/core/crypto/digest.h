#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Small cryptographic building blocks (OpenSSL underneath). Byte strings are
// carried in std::string.
namespace zelmo::core {

std::string sha256(std::string_view data);       // 32 raw bytes
std::string sha256_hex(std::string_view data);   // 64 lower-case hexadecimal digits
std::string hex_encode(std::string_view bytes);  // two lower-case hexadecimal digits a byte
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes

// HMAC-SHA-256 under one key that is used for many texts: the key's pads are hashed once,
// so a text costs its own blocks only. Safe to share between threads.
class HmacSha256Key {
  public:
    explicit HmacSha256Key(std::string_view key);
    ~HmacSha256Key();
    HmacSha256Key(const HmacSha256Key&) = delete;
    HmacSha256Key& operator=(const HmacSha256Key&) = delete;

    std::string mac(std::string_view data) const;  // 32 raw bytes, as hmac_sha256

  private:
    struct States;
    std::unique_ptr<States> states_;
};

// Bytes from the operating system's secure random source; throws std::runtime_error
// when none can be had.
std::string random_bytes(std::size_t count);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

enum class Base64Alphabet {
    standard,  // "+" and "/"
    url_safe,  // "-" and "_"
};

std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard, bool padding = true);

// The forgiving decoding most stored texts were written for: characters outside the
// alphabet are skipped, "=" padding must be right, anything after the closing padding is
// ignored. The URL-safe form also takes "+" and "/". No value for text that is not ASCII,
// has wrong padding or a dangling character.
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Alphabet alphabet = Base64Alphabet::standard);

// Only alphabet characters, with "=" padding exactly when `padding` is true.
std::optional<std::string> base64_decode_strict(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::standard,
                                                bool padding = true);

}  // namespace zelmo::core
