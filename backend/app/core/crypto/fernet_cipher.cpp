// The MAC is computed with SHA-256's own functions (deprecated in OpenSSL 3.0, still
// supported): the HMAC of the EVP layer copies a digest context, allocating, twice a call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "app/core/crypto/fernet_cipher.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "app/core/crypto/digest.h"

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

// The ciphers are fetched once: looking them up by name on every call takes OpenSSL's
// global read-write lock and copies method tables.
struct Algorithms {
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER* aes_blocks = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    Algorithms() {
        if (aes == nullptr || aes_blocks == nullptr)
            throw std::runtime_error("AES-128-CBC nicht verfügbar");
    }
    ~Algorithms() {
        EVP_CIPHER_free(aes);
        EVP_CIPHER_free(aes_blocks);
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
// object) sets the key anew, else only the IV is set. Deciphering runs AES block by block
// (ECB) and chains the blocks here, so its context is never set up again for an IV: in
// OpenSSL 3.0 that costs more than the two or three blocks of a field. The MAC starts
// from the states after the key's inner and outer pad, kept per key.
struct ThreadContexts {
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
    SHA256_CTX mac_inner{};
    SHA256_CTX mac_outer{};
    std::uint64_t encrypt_key = 0;
    std::uint64_t decrypt_key = 0;
    std::uint64_t mac_key = 0;
    std::string decoded;  // the token's bytes, reused

    ThreadContexts() {
        encrypt = EVP_CIPHER_CTX_new();
        decrypt = EVP_CIPHER_CTX_new();
        if (encrypt == nullptr || decrypt == nullptr) {
            free();
            throw std::runtime_error("AES-Kontext nicht verfügbar");
        }
    }
    ~ThreadContexts() {
        free();
        OPENSSL_cleanse(&mac_inner, sizeof mac_inner);
        OPENSSL_cleanse(&mac_outer, sizeof mac_outer);
    }
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;

  private:
    void free() {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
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

// HMAC-SHA-256 of `data` into `out` (32 bytes), keyed anew only for another key.
void sign(ThreadContexts& contexts, std::uint64_t generation, const unsigned char* signing_key,
          std::string_view data, unsigned char* out) {
    constexpr std::size_t sha256_block = 64;
    if (generation != contexts.mac_key) {
        std::array<unsigned char, sha256_block> pad{};
        for (std::size_t i = 0; i < sha256_block; ++i)
            pad[i] = static_cast<unsigned char>((i < key_half ? signing_key[i] : 0) ^ 0x36);
        SHA256_Init(&contexts.mac_inner);
        SHA256_Update(&contexts.mac_inner, pad.data(), pad.size());
        for (std::size_t i = 0; i < sha256_block; ++i)
            pad[i] = static_cast<unsigned char>((i < key_half ? signing_key[i] : 0) ^ 0x5c);
        SHA256_Init(&contexts.mac_outer);
        SHA256_Update(&contexts.mac_outer, pad.data(), pad.size());
        OPENSSL_cleanse(pad.data(), pad.size());
        contexts.mac_key = generation;
    }
    std::array<unsigned char, mac_size> inner{};
    SHA256_CTX state = contexts.mac_inner;
    SHA256_Update(&state, data.data(), data.size());
    SHA256_Final(inner.data(), &state);
    state = contexts.mac_outer;
    SHA256_Update(&state, inner.data(), inner.size());
    SHA256_Final(out, &state);
    OPENSSL_cleanse(&state, sizeof state);
}

}  // namespace

FernetCipher::FernetCipher(std::string_view key) : generation_(next_key_generation.fetch_add(1)) {
    auto raw = base64_decode(key, Base64Alphabet::url_safe);
    if (!raw || raw->size() != 32) {
        throw std::invalid_argument("Fernet-Schlüssel muss 32 Bytes in URL-sicherem Base64 sein");
    }
    std::memcpy(signing_key_.data(), raw->data(), key_half);
    std::memcpy(encryption_key_.data(), raw->data() + key_half, key_half);
    OPENSSL_cleanse(raw->data(), raw->size());
}

FernetCipher::~FernetCipher() {
    OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
    OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

std::string FernetCipher::encrypt(std::string_view plaintext, std::uint64_t timestamp,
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
    sign(contexts, generation_, signing_key_.data(), std::string_view(token).substr(0, signed_size),
         ubytes(token) + signed_size);
    return base64_encode(token, Base64Alphabet::url_safe, true);
}

std::optional<std::string> FernetCipher::decrypt(std::string_view token) const {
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
    sign(contexts, generation_, signing_key_.data(), bytes.substr(0, signed_size), mac.data());
    if (CRYPTO_memcmp(mac.data(), bytes.data() + signed_size, mac_size) != 0) return std::nullopt;
    const std::string_view body = bytes.substr(header_size, signed_size - header_size);
    if (body.empty() || body.size() % block_size != 0) return std::nullopt;
    if (generation_ != contexts.decrypt_key) {
        if (EVP_CipherInit_ex2(contexts.decrypt, algorithms().aes_blocks, encryption_key_.data(),
                               nullptr, 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(contexts.decrypt, 0) != 1) {
            contexts.decrypt_key = 0;
            throw std::runtime_error("AES-Schlüssel nicht verwendbar");
        }
        contexts.decrypt_key = generation_;
    }
    std::string out(body.size(), '\0');
    int written = 0;
    if (EVP_CipherUpdate(contexts.decrypt, ubytes(out), &written, ubytes(body),
                         static_cast<int>(body.size())) != 1 ||
        static_cast<std::size_t>(written) != body.size()) {
        return std::nullopt;
    }
    // The chaining of CBC: each block is XORed with the ciphertext block before it, the
    // first with the IV.
    unsigned char* plain = ubytes(out);
    const unsigned char* previous = ubytes(bytes) + 9;
    for (std::size_t at = 0; at < body.size(); at += block_size) {
        for (std::size_t i = 0; i < block_size; ++i) plain[at + i] ^= previous[i];
        previous = ubytes(body) + at;
    }
    // PKCS#7 padding. The MAC was checked first, so the padding tells nothing to anyone
    // who made the token.
    const std::size_t pad = plain[body.size() - 1];
    if (pad == 0 || pad > block_size) return std::nullopt;
    for (std::size_t i = body.size() - pad; i < body.size(); ++i)
        if (plain[i] != pad) return std::nullopt;
    out.resize(body.size() - pad);
    return out;
}

}  // namespace zelmo::core
