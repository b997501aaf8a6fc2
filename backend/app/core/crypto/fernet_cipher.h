#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelmo::core {

// Fernet tokens (AES-128-CBC and HMAC-SHA-256) under one key. The algorithms are fetched
// once for the process and each thread keeps its own contexts, keyed once per cipher
// object, so a call takes no lock and allocates only its result.
class FernetCipher {
  public:
    // `key` is a Fernet key text (URL-safe Base64 of 32 bytes); std::invalid_argument else.
    explicit FernetCipher(std::string_view key);
    ~FernetCipher();
    FernetCipher(const FernetCipher&) = delete;
    FernetCipher& operator=(const FernetCipher&) = delete;

    // `iv` is 16 bytes (std::invalid_argument else).
    std::string encrypt(std::string_view plaintext, std::uint64_t timestamp,
                        std::string_view iv) const;
    // The plaintext bytes, or no value for a token that is malformed, altered or made with
    // another key. The recorded time is not checked.
    std::optional<std::string> decrypt(std::string_view token) const;

  private:
    static constexpr std::size_t key_half = 16;
    std::array<unsigned char, key_half> signing_key_{};
    std::array<unsigned char, key_half> encryption_key_{};
    // Tells the per-thread contexts which key they hold.
    const std::uint64_t generation_;
};

}  // namespace zelmo::core
