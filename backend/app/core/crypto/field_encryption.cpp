#include "app/core/crypto/field_encryption.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "app/core/crypto/digest.h"
#include "app/core/crypto/secret_text.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {
namespace {

constexpr unsigned char fernet_version = 0x80;
constexpr std::size_t block_size = 16;
constexpr std::size_t header_size = 1 + 8 + block_size;  // version, time, IV
constexpr std::size_t mac_size = 32;

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherContext() {
        if (ctx == nullptr) throw std::runtime_error("AES-Kontext nicht verfügbar");
    }
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

unsigned char* ubytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* ubytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-128-CBC with PKCS7 padding; no value when the ciphertext is not whole blocks or its
// padding is wrong.
std::optional<std::string> aes_cbc(bool encrypt, std::string_view key, std::string_view iv,
                                   std::string_view input) {
    CipherContext cipher;
    if (EVP_CipherInit_ex(cipher.ctx, EVP_aes_128_cbc(), nullptr, ubytes(key), ubytes(iv),
                          encrypt ? 1 : 0) != 1) {
        throw std::runtime_error("AES-Schlüssel nicht verwendbar");
    }
    std::string out(input.size() + block_size, '\0');
    int written = 0;
    int final_written = 0;
    if (EVP_CipherUpdate(cipher.ctx, ubytes(out), &written, ubytes(input),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(cipher.ctx, ubytes(out) + written, &final_written) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

class FernetCipher {
  public:
    explicit FernetCipher(std::string_view key) {
        const auto raw = base64_decode(key, Base64Alphabet::url_safe);
        if (!raw || raw->size() != 32) {
            throw std::invalid_argument(
                "Fernet-Schlüssel muss 32 Bytes in URL-sicherem Base64 sein");
        }
        signing_key_ = raw->substr(0, 16);
        encryption_key_ = raw->substr(16);
    }

    std::string encrypt(std::string_view plaintext, std::uint64_t timestamp,
                        std::string_view iv) const {
        if (iv.size() != block_size) {
            throw std::invalid_argument("Fernet-IV muss 16 Bytes lang sein");
        }
        std::string token(1, static_cast<char>(fernet_version));
        for (int shift = 56; shift >= 0; shift -= 8) {
            token += static_cast<char>((timestamp >> shift) & 0xFF);
        }
        token += iv;
        token += *aes_cbc(true, encryption_key_, iv, plaintext);
        token += hmac_sha256(signing_key_, token);
        return base64_encode(token, Base64Alphabet::url_safe, true);
    }

    std::optional<std::string> decrypt(std::string_view token) const {
        const auto data = base64_decode(token, Base64Alphabet::url_safe);
        if (!data || data->size() < header_size + mac_size ||
            static_cast<unsigned char>((*data)[0]) != fernet_version) {
            return std::nullopt;
        }
        const std::string_view bytes(*data);
        const std::string_view signed_part = bytes.substr(0, bytes.size() - mac_size);
        if (!constant_time_equal(hmac_sha256(signing_key_, signed_part),
                                 bytes.substr(bytes.size() - mac_size))) {
            return std::nullopt;
        }
        return aes_cbc(false, encryption_key_, bytes.substr(9, block_size),
                       signed_part.substr(header_size));
    }

  private:
    std::string signing_key_;
    std::string encryption_key_;
};

// Read by every thread without a lock; only install_data_key stores into it.
std::atomic<std::shared_ptr<const FernetCipher>> installed_cipher;

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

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
    installed_cipher.store(std::make_shared<const FernetCipher>(derive_fernet_key(key_text)));
}

bool data_key_installed() { return installed_cipher.load() != nullptr; }

std::string encrypt_text(std::optional<std::string_view> value) {
    const auto cipher = installed_cipher.load();
    if (!cipher) throw std::logic_error("encrypt_text ohne installierten Datenschlüssel");
    const std::string_view text = value.value_or(std::string_view{});
    if (!is_valid_utf8(text)) throw std::invalid_argument("Text ist kein gültiges UTF-8");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return cipher->encrypt(text, static_cast<std::uint64_t>(now.count()), random_bytes(block_size));
}

std::string decrypt_text(std::optional<std::string_view> token, std::string_view fallback) {
    if (!token || token->empty() || !is_ascii(*token)) return std::string(fallback);
    const auto cipher = installed_cipher.load();
    if (!cipher) return std::string(fallback);
    try {
        auto plaintext = cipher->decrypt(*token);
        if (!plaintext || !is_valid_utf8(*plaintext)) return std::string(fallback);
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

}  // namespace zelmo::core
