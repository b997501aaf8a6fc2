// Deciphering one stored field: the column operation decrypt_text on a token it has not
// seen (the cipher and the cache's miss) and on one it has (the cache), and the cipher
// alone as decrypt_text uses it, beside two references written here: a lean Fernet
// (cipher and MAC fetched once, contexts kept, Base64 through a table), the floor, and
// the way of looking the algorithms up by name on every call.
// Run with several threads (--benchmark_filter, ->Threads) to see the lock go.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/core/crypto/decipher_cache.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/fernet_cipher.h"
#include "app/core/crypto/field_encryption.h"

using namespace zelmo::core;

namespace {

constexpr const char* KEY_TEXT = "fernet benchmark key text";
constexpr std::size_t TOKENS = 20000;

// Field values of the usual length (a name, a number, a short JSON text).
const std::vector<std::string>& tokens() {
    static const std::vector<std::string> made = [] {
        const std::string key = derive_fernet_key(KEY_TEXT);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < TOKENS; ++i)
            out.push_back(fernet_encrypt(key, "Parameter " + std::to_string(i) + " Blech 1.5 mm",
                                         1700000000, random_bytes(16)));
        return out;
    }();
    return made;
}

std::string raw_key() {
    return *base64_decode(derive_fernet_key(KEY_TEXT), Base64Alphabet::url_safe);
}

constexpr std::array<signed char, 256> TABLE = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    constexpr std::string_view chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < chars.size(); ++i)
        t[static_cast<unsigned char>(chars[i])] = static_cast<signed char>(i);
    return t;
}();

// The floor: what a Fernet decryption costs with nothing but the work itself.
class LeanFernet {
  public:
    LeanFernet() {
        const std::string key = raw_key();
        std::memcpy(signing_.data(), key.data(), 16);
        std::memcpy(encryption_.data(), key.data() + 16, 16);
        aes_ = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        mac_ = EVP_MAC_CTX_new(mac);
        EVP_MAC_free(mac);
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(mac_, signing_.data(), 16, params);
        ctx_ = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex2(ctx_, aes_, encryption_.data(), nullptr, 0, nullptr);
    }
    ~LeanFernet() {
        EVP_CIPHER_CTX_free(ctx_);
        EVP_MAC_CTX_free(mac_);
        EVP_CIPHER_free(aes_);
    }

    std::optional<std::string> decrypt(std::string_view token) {
        const std::size_t pads = token.ends_with("==") ? 2 : token.ends_with("=") ? 1 : 0;
        bytes_.resize(token.size() / 4 * 3);
        auto* o = reinterpret_cast<unsigned char*>(bytes_.data());
        for (std::size_t i = 0; i < token.size(); i += 4, o += 3) {
            const unsigned v =
                static_cast<unsigned>(TABLE[static_cast<unsigned char>(token[i])]) << 18 |
                static_cast<unsigned>(TABLE[static_cast<unsigned char>(token[i + 1])]) << 12 |
                static_cast<unsigned>(
                    token[i + 2] == '=' ? 0 : TABLE[static_cast<unsigned char>(token[i + 2])])
                    << 6 |
                static_cast<unsigned>(
                    token[i + 3] == '=' ? 0 : TABLE[static_cast<unsigned char>(token[i + 3])]);
            o[0] = static_cast<unsigned char>(v >> 16);
            o[1] = static_cast<unsigned char>(v >> 8);
            o[2] = static_cast<unsigned char>(v);
        }
        bytes_.resize(bytes_.size() - pads);
        const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data());
        const std::size_t signed_size = bytes_.size() - 32;
        unsigned char mac[32];
        std::size_t length = 0;
        EVP_MAC_init(mac_, nullptr, 0, nullptr);
        EVP_MAC_update(mac_, b, signed_size);
        EVP_MAC_final(mac_, mac, &length, sizeof mac);
        if (CRYPTO_memcmp(mac, b + signed_size, 32) != 0) return std::nullopt;
        EVP_CipherInit_ex2(ctx_, nullptr, nullptr, b + 9, 0, nullptr);
        std::string out(signed_size - 25, '\0');
        int written = 0, final_written = 0;
        auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
        if (EVP_CipherUpdate(ctx_, out_bytes, &written, b + 25,
                             static_cast<int>(signed_size - 25)) != 1 ||
            EVP_CipherFinal_ex(ctx_, out_bytes + written, &final_written) != 1)
            return std::nullopt;
        out.resize(static_cast<std::size_t>(written + final_written));
        return out;
    }

  private:
    std::array<unsigned char, 16> signing_{};
    std::array<unsigned char, 16> encryption_{};
    EVP_CIPHER* aes_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::string bytes_;
};

// Algorithms looked up by name, a fresh context and the forgiving decoder on every call.
std::optional<std::string> decrypt_by_name(std::string_view key, std::string_view token) {
    const auto data = base64_decode(token, Base64Alphabet::url_safe);
    if (!data || data->size() < 57) return std::nullopt;
    const std::string_view bytes(*data);
    const std::string_view signed_part = bytes.substr(0, bytes.size() - 32);
    if (!constant_time_equal(hmac_sha256(key.substr(0, 16), signed_part),
                             bytes.substr(bytes.size() - 32)))
        return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                      reinterpret_cast<const unsigned char*>(key.data() + 16),
                      reinterpret_cast<const unsigned char*>(bytes.data() + 9), 0);
    std::string out(signed_part.size(), '\0');
    int written = 0, final_written = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_CipherUpdate(ctx, o, &written,
                     reinterpret_cast<const unsigned char*>(signed_part.data() + 25),
                     static_cast<int>(signed_part.size() - 25));
    EVP_CipherFinal_ex(ctx, o + written, &final_written);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

void BM_LeanReference(benchmark::State& state) {
    LeanFernet lean;
    const auto& all = tokens();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(lean.decrypt(all[i++ % all.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LeanReference)->ThreadRange(1, 8)->UseRealTime();

// The installed key's cipher without the cache: its share of a miss.
void BM_FernetCipher(benchmark::State& state) {
    const FernetCipher cipher(derive_fernet_key(KEY_TEXT));
    const auto& all = tokens();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(cipher.decrypt(all[i++ % all.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FernetCipher)->ThreadRange(1, 8)->UseRealTime();

void BM_LookupByName(benchmark::State& state) {
    const std::string key = raw_key();
    const auto& all = tokens();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(decrypt_by_name(key, all[i++ % all.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByName)->ThreadRange(1, 8)->UseRealTime();

// Every token seen for the first time: a key installed anew (an empty cache) each
// round through the tokens.
void BM_DecryptTextFirstRead(benchmark::State& state) {
    const auto& all = tokens();
    if (state.thread_index() == 0) install_data_key(KEY_TEXT);
    std::size_t i = 0;
    for (auto _ : state) {
        if (i % all.size() == 0 && state.threads() == 1) {
            state.PauseTiming();
            install_data_key(KEY_TEXT);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(decrypt_text(all[i++ % all.size()]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptTextFirstRead)->Iterations(TOKENS);

// Unseen tokens once the cache has run for a while: every shard's generations have
// filled and turned over (what a server that has served pages for some time does), so
// a miss pays the cipher and the store, not the cache's first allocation.
void BM_DecryptTextMissWarmCache(benchmark::State& state) {
    const auto& all = tokens();
    install_data_key(KEY_TEXT);
    // Writing puts each new token into the cache: about 1.5 times its 64 MiB.
    const std::string filler(160, 'f');
    for (int i = 0; i < 450000; ++i) benchmark::DoNotOptimize(encrypt_text(filler));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(decrypt_text(all[i++ % all.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptTextMissWarmCache)->Iterations(TOKENS);

// Every token read before: the cache answers.
void BM_DecryptTextCached(benchmark::State& state) {
    const auto& all = tokens();
    if (state.thread_index() == 0) {
        install_data_key(KEY_TEXT);
        for (const auto& token : all) benchmark::DoNotOptimize(decrypt_text(token));
    }
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
    for (auto _ : state) benchmark::DoNotOptimize(decrypt_text(all[i++ % all.size()]));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        const DecipherCacheStats stats = decipher_cache_stats();
        state.counters["hit_rate"] =
            static_cast<double>(stats.hits) / static_cast<double>(stats.hits + stats.misses);
    }
}
BENCHMARK(BM_DecryptTextCached)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
