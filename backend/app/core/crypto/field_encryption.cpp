#include "app/core/crypto/field_encryption.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <nlohmann/json.hpp>

#include "app/core/crypto/decipher_cache.h"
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
constexpr std::size_t key_half = 16;

unsigned char* ubytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* ubytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The cipher and the MAC are fetched once: looking them up by name on every call takes
// OpenSSL's global read-write lock and copies method tables.
struct Algorithms {
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    Algorithms() {
        if (aes == nullptr || hmac == nullptr)
            throw std::runtime_error("AES-128-CBC oder HMAC nicht verfügbar");
    }
    ~Algorithms() {
        EVP_CIPHER_free(aes);
        EVP_MAC_free(hmac);
    }
    Algorithms(const Algorithms&) = delete;
    Algorithms& operator=(const Algorithms&) = delete;
};

const Algorithms& algorithms() {
    static const Algorithms fetched;
    return fetched;
}

std::atomic<std::uint64_t> next_key_generation{1};

// Contexts kept per thread and keyed once per key: a change of key (or another cipher
// object) sets the key anew, else only the IV is set or the MAC restarted.
struct ThreadContexts {
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    std::uint64_t encrypt_key = 0;
    std::uint64_t decrypt_key = 0;
    std::uint64_t mac_key = 0;
    std::string decoded;  // the token's bytes, reused

    ThreadContexts() {
        encrypt = EVP_CIPHER_CTX_new();
        decrypt = EVP_CIPHER_CTX_new();
        mac = EVP_MAC_CTX_new(algorithms().hmac);
        if (encrypt == nullptr || decrypt == nullptr || mac == nullptr) {
            free();
            throw std::runtime_error("AES- oder HMAC-Kontext nicht verfügbar");
        }
    }
    ~ThreadContexts() { free(); }
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;

  private:
    void free() {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
        EVP_MAC_CTX_free(mac);
    }
};

ThreadContexts& thread_contexts() {
    thread_local ThreadContexts contexts;
    return contexts;
}

// Base64 through a table. The URL-safe reading also takes "+" and "/", as the
// forgiving decoder does.
constexpr std::array<signed char, 256> base64_table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    constexpr std::string_view chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < chars.size(); ++i)
        t[static_cast<unsigned char>(chars[i])] = static_cast<signed char>(i);
    t['+'] = 62;
    t['/'] = 63;
    return t;
}();

// Decodes a well-formed token text (whole groups, "=" only at the end) into `out`;
// false for anything else, which then goes through the forgiving decoder, so both
// read every text alike.
bool decode_token_fast(std::string_view text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    std::size_t pads = 0;
    if (text.back() == '=') pads = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t groups = text.size() / 4;
    out.resize(groups * 3);
    const auto* in = ubytes(text);
    auto* o = ubytes(out);
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
        const bool last = g + 1 == groups;
        const int a = base64_table[in[0]];
        const int b = base64_table[in[1]];
        const int c = last && pads == 2 ? 0 : base64_table[in[2]];
        const int d = last && pads >= 1 ? 0 : base64_table[in[3]];
        if ((a | b | c | d) < 0) return false;
        const unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 |
                           static_cast<unsigned>(c) << 6 | static_cast<unsigned>(d);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }
    out.resize(groups * 3 - pads);
    return true;
}

class FernetCipher {
  public:
    explicit FernetCipher(std::string_view key) {
        auto raw = base64_decode(key, Base64Alphabet::url_safe);
        if (!raw || raw->size() != 32) {
            throw std::invalid_argument(
                "Fernet-Schlüssel muss 32 Bytes in URL-sicherem Base64 sein");
        }
        std::memcpy(signing_key_.data(), raw->data(), key_half);
        std::memcpy(encryption_key_.data(), raw->data() + key_half, key_half);
        OPENSSL_cleanse(raw->data(), raw->size());
    }
    ~FernetCipher() {
        OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
        OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
    }
    FernetCipher(const FernetCipher&) = delete;
    FernetCipher& operator=(const FernetCipher&) = delete;

    std::string encrypt(std::string_view plaintext, std::uint64_t timestamp,
                        std::string_view iv) const {
        if (iv.size() != block_size) {
            throw std::invalid_argument("Fernet-IV muss 16 Bytes lang sein");
        }
        ThreadContexts& contexts = thread_contexts();
        const std::size_t padded = (plaintext.size() / block_size + 1) * block_size;
        std::string token(header_size + padded + mac_size, '\0');
        token[0] = static_cast<char>(fernet_version);
        for (int i = 0; i < 8; ++i)
            token[1 + i] = static_cast<char>((timestamp >> (56 - 8 * i)) & 0xFF);
        std::memcpy(token.data() + 9, iv.data(), block_size);
        const int ok =
            generation_ == contexts.encrypt_key
                ? EVP_CipherInit_ex2(contexts.encrypt, nullptr, nullptr, ubytes(iv), 1, nullptr)
                : EVP_CipherInit_ex2(contexts.encrypt, algorithms().aes, encryption_key_.data(),
                                     ubytes(iv), 1, nullptr);
        if (ok != 1) throw std::runtime_error("AES-Schlüssel nicht verwendbar");
        contexts.encrypt_key = generation_;
        int written = 0;
        int final_written = 0;
        unsigned char* body = ubytes(token) + header_size;
        if (EVP_CipherUpdate(contexts.encrypt, body, &written, ubytes(plaintext),
                             static_cast<int>(plaintext.size())) != 1 ||
            EVP_CipherFinal_ex(contexts.encrypt, body + written, &final_written) != 1 ||
            static_cast<std::size_t>(written + final_written) != padded) {
            contexts.encrypt_key = 0;
            throw std::runtime_error("AES-Verschlüsselung fehlgeschlagen");
        }
        const std::size_t signed_size = header_size + padded;
        if (!sign(contexts, std::string_view(token).substr(0, signed_size),
                  ubytes(token) + signed_size))
            throw std::runtime_error("HMAC-SHA-256 fehlgeschlagen");
        return base64_encode(token, Base64Alphabet::url_safe, true);
    }

    std::optional<std::string> decrypt(std::string_view token) const {
        ThreadContexts& contexts = thread_contexts();
        std::string& data = contexts.decoded;
        if (!decode_token_fast(token, data)) {
            auto decoded = base64_decode(token, Base64Alphabet::url_safe);
            if (!decoded) return std::nullopt;
            data = std::move(*decoded);
        }
        if (data.size() < header_size + mac_size ||
            static_cast<unsigned char>(data[0]) != fernet_version) {
            return std::nullopt;
        }
        const std::string_view bytes(data);
        const std::size_t signed_size = bytes.size() - mac_size;
        std::array<unsigned char, mac_size> mac{};
        if (!sign(contexts, bytes.substr(0, signed_size), mac.data()) ||
            CRYPTO_memcmp(mac.data(), bytes.data() + signed_size, mac_size) != 0) {
            return std::nullopt;
        }
        const std::string_view body = bytes.substr(header_size, signed_size - header_size);
        if (body.empty() || body.size() % block_size != 0) return std::nullopt;
        const auto* iv = ubytes(bytes) + 9;
        const int ok = generation_ == contexts.decrypt_key
                           ? EVP_CipherInit_ex2(contexts.decrypt, nullptr, nullptr, iv, 0, nullptr)
                           : EVP_CipherInit_ex2(contexts.decrypt, algorithms().aes,
                                                encryption_key_.data(), iv, 0, nullptr);
        if (ok != 1) throw std::runtime_error("AES-Schlüssel nicht verwendbar");
        contexts.decrypt_key = generation_;
        std::string out(body.size(), '\0');
        int written = 0;
        int final_written = 0;
        if (EVP_CipherUpdate(contexts.decrypt, ubytes(out), &written, ubytes(body),
                             static_cast<int>(body.size())) != 1 ||
            EVP_CipherFinal_ex(contexts.decrypt, ubytes(out) + written, &final_written) != 1) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(written + final_written));
        return out;
    }

  private:
    // HMAC-SHA-256 with the signing key into `out` (32 bytes).
    bool sign(ThreadContexts& contexts, std::string_view data, unsigned char* out) const {
        bool ok = false;
        if (generation_ == contexts.mac_key) {
            ok = EVP_MAC_init(contexts.mac, nullptr, 0, nullptr) == 1;
        } else {
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                OSSL_PARAM_construct_end()};
            ok = EVP_MAC_init(contexts.mac, signing_key_.data(), key_half, params) == 1;
        }
        std::size_t length = 0;
        ok = ok && EVP_MAC_update(contexts.mac, ubytes(data), data.size()) == 1 &&
             EVP_MAC_final(contexts.mac, out, &length, mac_size) == 1 && length == mac_size;
        contexts.mac_key = ok ? generation_ : 0;
        return ok;
    }

    std::array<unsigned char, key_half> signing_key_{};
    std::array<unsigned char, key_half> encryption_key_{};
    // Tells the per-thread contexts which key they hold.
    const std::uint64_t generation_ = next_key_generation.fetch_add(1);
};

constexpr std::size_t decipher_cache_bytes = std::size_t{64} << 20;

// The process's key: its cipher and the cache of what it deciphered.
struct InstalledKey {
    explicit InstalledKey(std::string_view key)
        : cipher(key), digest_key(hmac_sha256(key, "zelmo keyed digest")) {}
    FernetCipher cipher;
    // Its own key, so a digest never reveals anything about the cipher's key.
    const std::string digest_key;
    mutable DecipherCache cache{decipher_cache_bytes};
};

// Only install_data_key stores into these: the key, then its number.
std::atomic<std::shared_ptr<const InstalledKey>> installed_key;
std::atomic<std::uint64_t> installed_key_number{0};

// The installed key as this thread last saw it. Loading the shared pointer itself takes
// its lock and counts a reference on one cache line for every field of every thread,
// which under many connections costs more than the deciphering; the thread keeps its own
// reference and looks only at the key's number, which changes when a key is installed.
const InstalledKey* current_key() {
    thread_local std::shared_ptr<const InstalledKey> held;
    thread_local std::uint64_t held_number = 0;
    const std::uint64_t number = installed_key_number.load(std::memory_order_acquire);
    if (number != held_number) {
        held = installed_key.load();
        held_number = number;
    }
    return held.get();
}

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
    const auto previous =
        installed_key.exchange(std::make_shared<const InstalledKey>(derive_fernet_key(key_text)));
    installed_key_number.fetch_add(1, std::memory_order_release);
    // Threads that have not read a field since still hold the old key: its plaintexts go
    // now, not when the last of them comes back.
    if (previous) previous->cache.release();
}

bool data_key_installed() { return current_key() != nullptr; }

std::string data_key_digest(std::string_view text) {
    const auto* key = current_key();
    if (!key) throw std::logic_error("data_key_digest ohne installierten Datenschlüssel");
    return hex_encode(hmac_sha256(key->digest_key, text));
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
    std::string token = key->cipher.encrypt(text, static_cast<std::uint64_t>(now.count()),
                                            random_bytes(block_size));
    // What is written is read back soon after (the page after the save).
    key->cache.store(token, DecipherCache::hash(token), text);
    return token;
}

std::string decrypt_text(std::optional<std::string_view> token, std::string_view fallback) {
    if (!token || token->empty() || !is_ascii(*token)) return std::string(fallback);
    const auto* key = current_key();
    if (!key) return std::string(fallback);
    try {
        const std::uint64_t hash = DecipherCache::hash(*token);
        if (auto cached = key->cache.find(*token, hash)) return std::move(*cached);
        auto plaintext = key->cipher.decrypt(*token);
        if (!plaintext || !is_valid_utf8(*plaintext)) return std::string(fallback);
        key->cache.store(*token, hash, *plaintext);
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
