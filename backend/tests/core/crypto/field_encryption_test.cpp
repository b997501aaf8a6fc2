#include "app/core/crypto/field_encryption.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/crypto/decipher_cache.h"
#include "app/core/crypto/digest.h"

using namespace zelmo::core;
using Json = nlohmann::ordered_json;

namespace {

// The published Fernet test vector.
constexpr const char* vector_key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr std::uint64_t vector_time = 499162800;  // 1985-10-26T01:20:00-07:00
constexpr const char* vector_token =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4"
    "IwqDA==";

std::string vector_iv() {
    std::string iv;
    for (char c = 0; c < 16; ++c) iv += c;
    return iv;
}

// Changes a decoded token and signs it again, so that only the change itself is wrong.
std::string resigned(const std::function<void(std::string&)>& change) {
    std::string data = *base64_decode(vector_token, Base64Alphabet::url_safe);
    data.resize(data.size() - 32);
    change(data);
    const std::string signing_key =
        base64_decode(vector_key, Base64Alphabet::url_safe)->substr(0, 16);
    return base64_encode(data + hmac_sha256(signing_key, data), Base64Alphabet::url_safe);
}

}  // namespace

TEST(Fernet, PublishedVectorEncryptsAndDecrypts) {
    EXPECT_EQ(fernet_encrypt(vector_key, "hello", vector_time, vector_iv()), vector_token);
    EXPECT_EQ(fernet_decrypt(vector_key, vector_token), "hello");
}

// Plaintexts around the block size: the chaining of the blocks and a whole block of
// padding, through the cipher and then through the cache.
TEST(Fernet, PlaintextsOfEveryBlockCountReadBack) {
    install_data_key("block count key");
    const std::string key = derive_fernet_key("block count key");
    const std::string umlauts = "Zürich Öl Äpfel ";  // 19 bytes
    for (const std::string& text :
         {std::string(), std::string(15, 'a'), std::string(16, 'b'), std::string(17, 'c'),
          std::string(32, 'd'), umlauts + umlauts + umlauts, std::string(1000, 'e') + "ü"}) {
        const std::string token = fernet_encrypt(key, text, 1, vector_iv());
        EXPECT_EQ(fernet_decrypt(key, token), text) << text.size();
        EXPECT_EQ(decrypt_text(token, "fb"), text) << text.size();  // the cipher
        EXPECT_EQ(decrypt_text(token, "fb"), text) << text.size();  // the cache
    }
}

TEST(Fernet, RefusesBrokenTokens) {
    std::string altered_mac = vector_token;
    altered_mac[altered_mac.size() - 4] = altered_mac[altered_mac.size() - 4] == 'A' ? 'B' : 'A';
    const std::string other_key = base64_encode(std::string(32, 'k'), Base64Alphabet::url_safe);

    const struct {
        const char* name;
        std::string token;
        std::string key;
    } cases[] = {
        {"altered mac", altered_mac, vector_key},
        {"other key", vector_token, other_key},
        {"wrong version", resigned([](std::string& d) { d[0] = '\x81'; }), vector_key},
        {"padding error from another IV", resigned([](std::string& d) { d[24] ^= 1; }), vector_key},
        {"payload not whole blocks", resigned([](std::string& d) { d.pop_back(); }), vector_key},
        {"no payload", resigned([](std::string& d) { d.resize(25); }), vector_key},
        {"too short", base64_encode(std::string("\x80\0\0\0\0", 5), Base64Alphabet::url_safe),
         vector_key},
        {"truncated", std::string(vector_token).substr(0, 40), vector_key},
        {"bad base64 padding", std::string(vector_token).substr(0, 98), vector_key},
        {"empty", "", vector_key},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(fernet_decrypt(c.key, c.token).has_value()) << c.name;
    }
}

TEST(Fernet, TokensDoNotExpire) {
    for (std::uint64_t time : {std::uint64_t{0}, std::uint64_t{1} << 62}) {
        EXPECT_EQ(fernet_decrypt(vector_key, fernet_encrypt(vector_key, "alt", time, vector_iv())),
                  "alt");
    }
}

TEST(Fernet, RefusesUnusableKeysAndIvs) {
    EXPECT_THROW(fernet_encrypt("short", "x", 0, vector_iv()), std::invalid_argument);
    EXPECT_THROW(fernet_encrypt(vector_key, "x", 0, "short"), std::invalid_argument);
}

TEST(FieldEncryption, DerivesTheDataKey) {
    // A Fernet key is taken as it is, in either Base64 alphabet.
    EXPECT_EQ(derive_fernet_key(vector_key), vector_key);
    const std::string standard_key = "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=";
    EXPECT_EQ(derive_fernet_key(standard_key), standard_key);
    // Anything else goes through SHA-256: blanks, the unpadded key, a 48-byte desktop key.
    const std::string desktop_text =
        base64_encode(random_bytes(48), Base64Alphabet::url_safe, false);
    for (const std::string& text : {std::string("   "), std::string(vector_key).substr(0, 43),
                                    desktop_text, std::string("Schlüssel"), std::string()}) {
        EXPECT_EQ(derive_fernet_key(text), base64_encode(sha256(text), Base64Alphabet::url_safe))
            << text;
    }
}

TEST(FieldEncryption, SettlesTheKeyText) {
    int desktop_calls = 0;
    const auto desktop_file = [&] {
        ++desktop_calls;
        return std::string("desktop-text");
    };
    EXPECT_EQ(data_key_text(
                  {.data_encryption_key = "  ", .desktop = true, .desktop_key_text = desktop_file}),
              "  ");
    EXPECT_EQ(desktop_calls, 0);
    EXPECT_EQ(data_key_text({.data_encryption_key = "",
                             .desktop = true,
                             .desktop_key_text = desktop_file,
                             .env = "production"}),
              "desktop-text");
    EXPECT_EQ(desktop_calls, 1);
    EXPECT_EQ(data_key_text({.env = "dev", .development_key_text = "dev-key"}), "dev-key");
    EXPECT_EQ(data_key_text({.development_key_text = "dev-key"}), "dev-key");

    try {
        data_key_text({.env = " Production\n", .development_key_text = "dev-key"});
        ADD_FAILURE() << "production start without a key must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "DATA_ENCRYPTION_KEY must be configured in production");
    }
    EXPECT_THROW(data_key_text({.development_key_text = ""}), std::runtime_error);
}

TEST(FieldEncryption, WithoutKeyWritingIsAnErrorAndReadingFallsBack) {
    if (data_key_installed()) GTEST_SKIP() << "a key was installed earlier in this process";
    EXPECT_THROW(encrypt_text("x"), std::logic_error);
    EXPECT_EQ(decrypt_text(vector_token, "fallback"), "fallback");
    EXPECT_EQ(decrypt_json(vector_token), Json::object());
}

TEST(FieldEncryption, TextRoundTripAndFallbacks) {
    install_data_key("development key text");
    const std::string first = encrypt_text("Müller AG");
    const std::string second = encrypt_text("Müller AG");
    EXPECT_NE(first, second);
    EXPECT_EQ(decrypt_text(first), "Müller AG");
    EXPECT_EQ(decrypt_text(second), "Müller AG");

    // An enciphered empty text reads as empty, not as the fallback.
    EXPECT_EQ(decrypt_text(encrypt_text(std::nullopt), "fb"), "");
    EXPECT_EQ(decrypt_text(encrypt_text(""), "fb"), "");
    EXPECT_THROW(encrypt_text("\xff"), std::invalid_argument);

    const std::string own_key = derive_fernet_key("development key text");
    const struct {
        const char* name;
        std::optional<std::string> token;
    } unreadable[] = {
        {"no value", std::nullopt},
        {"empty", ""},
        {"not a token", "hello"},
        {"another key", vector_token},
        {"not ASCII", first + "ä"},
        {"plaintext not UTF-8", fernet_encrypt(own_key, "\xc3(", 1, vector_iv())},
    };
    for (const auto& c : unreadable) {
        EXPECT_EQ(decrypt_text(c.token, "fb"), "fb") << c.name;
    }

    // A Fernet key given as key text reads tokens made elsewhere with it.
    install_data_key(vector_key);
    EXPECT_EQ(decrypt_text(vector_token), "hello");
    EXPECT_EQ(decrypt_text(first, "old key"), "old key");
}

TEST(FieldEncryption, JsonRoundTrip) {
    install_data_key("json key");
    Json map = Json::object();
    map["name"] = "Bäckerei";
    map["b"] = 1;
    map["a"] = 1.0;
    const std::string token = encrypt_json(map);
    EXPECT_EQ(decrypt_text(token), R"({"name":"B\u00e4ckerei","b":1,"a":1.0})");
    const Json back = decrypt_json(token);
    EXPECT_EQ(back["name"], "Bäckerei");
    EXPECT_TRUE(back["a"].is_number_float());
    EXPECT_TRUE(back["b"].is_number_integer());

    const Json map_fallback = {{"x", 1}};
    EXPECT_EQ(decrypt_json(encrypt_json(Json::array()), map_fallback), Json::array());
    EXPECT_TRUE(decrypt_json(encrypt_json(nullptr), map_fallback).is_null());
    EXPECT_TRUE(std::isnan(decrypt_json(encrypt_text("NaN")).get<double>()));
    EXPECT_EQ(decrypt_json(encrypt_text("{broken"), map_fallback), map_fallback);
    EXPECT_EQ(decrypt_json(encrypt_text(""), map_fallback), map_fallback);
    EXPECT_EQ(decrypt_json(std::nullopt), Json::object());
    EXPECT_EQ(decrypt_json("garbage", map_fallback), map_fallback);
}

TEST(FieldEncryption, EveryTokenSpellingReadsAlike) {
    install_data_key(vector_key);
    // Well-formed texts take the table decoder, the rest the forgiving one; both agree.
    std::string standard_alphabet = vector_token;
    for (char& c : standard_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
    std::string with_line_breaks = vector_token;
    with_line_breaks.insert(40, "\n");
    with_line_breaks.insert(10, " ");
    const std::string unpadded = std::string(vector_token).substr(0, 98);
    const struct {
        const char* name;
        std::string token;
    } cases[] = {
        {"as written", vector_token},
        {"standard alphabet", standard_alphabet},
        {"line breaks", with_line_breaks},
        {"text after the padding", std::string(vector_token) + "=garbage"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decrypt_text(c.token, "fb"), "hello") << c.name;
        EXPECT_EQ(decrypt_text(c.token, "fb"), "hello") << c.name << " (cached)";
        EXPECT_EQ(fernet_decrypt(vector_key, c.token), "hello") << c.name;
    }
    EXPECT_FALSE(fernet_decrypt(vector_key, unpadded).has_value());
}

TEST(FieldEncryption, DecipheredTokensAreKeptPerKey) {
    install_data_key("cache key one");
    const std::string token = encrypt_text("Zürich");
    const std::string other =
        fernet_encrypt(derive_fernet_key("cache key one"), "Bern", 7, vector_iv());
    const DecipherCacheStats start = decipher_cache_stats();
    EXPECT_EQ(start.hits, 0u);

    EXPECT_EQ(decrypt_text(token), "Zürich");  // kept when it was written
    EXPECT_EQ(decrypt_text(other), "Bern");    // a miss, then kept
    EXPECT_EQ(decrypt_text(other), "Bern");
    EXPECT_EQ(decrypt_json(encrypt_json(Json{{"a", 1}})), (Json{{"a", 1}}));
    const DecipherCacheStats after = decipher_cache_stats();
    EXPECT_EQ(after.hits, 3u);
    EXPECT_EQ(after.misses, 1u);
    EXPECT_GE(after.entries, 3u);

    // Another key starts empty and never answers from what the old key read.
    install_data_key("cache key two");
    EXPECT_EQ(decipher_cache_stats().entries, 0u);
    EXPECT_EQ(decrypt_text(token, "fb"), "fb");
    EXPECT_EQ(decrypt_text(other, "fb"), "fb");
    install_data_key("cache key one");
    EXPECT_EQ(decrypt_text(token, "fb"), "Zürich");
}

// A server thread keeps the key it last read with; installing another key (a restore
// of another installation) must reach it on its next field, not only new threads.
TEST(FieldEncryption, AThreadThatReadBeforeAKeyChangeUsesTheNewKey) {
    install_data_key("thread key one");
    const std::string old_token = encrypt_text("alt");
    std::atomic<int> step{0};
    std::string before, after_old, after_new, new_token;
    std::thread worker([&] {
        before = decrypt_text(old_token, "fb");
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        after_old = decrypt_text(old_token, "fb");
        new_token = encrypt_text("neu");
        step = 3;
    });
    while (step.load() != 1) std::this_thread::yield();
    install_data_key("thread key two");
    step = 2;
    worker.join();
    EXPECT_EQ(before, "alt");
    EXPECT_EQ(after_old, "fb");
    EXPECT_EQ(decrypt_text(new_token, "fb"), "neu");  // written with the new key
    install_data_key("thread key one");
    EXPECT_EQ(decrypt_text(new_token, "fb"), "fb");
    EXPECT_EQ(decrypt_text(old_token, "fb"), "alt");
}

// Keys installed while threads read (a restore of another installation): a read that ran
// wholly under one key answers that key's tokens, from the cache or not, and gives the
// fallback for the other key's, whatever the cache held before.
TEST(FieldEncryption, NoReadAnswersFromTheKeyInstalledBefore) {
    const char* keys[] = {"turnover key one", "turnover key two"};
    const auto text = [](int k, int i) {
        return "Wert " + std::to_string(k) + "/" + std::to_string(i);
    };
    std::vector<std::string> tokens[2];
    for (int k = 0; k < 2; ++k) {
        install_data_key(keys[k]);
        for (int i = 0; i < 100; ++i) tokens[k].push_back(encrypt_text(text(k, i)));
    }
    install_data_key(keys[0]);
    // Odd while a key is being installed; the key is keys[phase / 2 % 2].
    std::atomic<std::uint64_t> phase{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> checked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int n = t; !done.load(); ++n) {
                const std::uint64_t before = phase.load();
                if (before % 2 == 1) continue;
                const int k = static_cast<int>(before / 2 % 2);
                const int i = n % 100;
                // The second read of the key's own token is answered by the cache.
                const std::string own = decrypt_text(tokens[k][i], "fb");
                const std::string again = decrypt_text(tokens[k][i], "fb");
                const std::string other = decrypt_text(tokens[1 - k][i], "fb");
                if (phase.load() != before) continue;
                if (own != text(k, i) || again != own || other != "fb") ++wrong;
                ++checked;
            }
        });
    }
    for (int round = 1; round <= 20; ++round) {
        ++phase;
        install_data_key(keys[round % 2]);
        ++phase;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(checked.load(), 0);
    EXPECT_GT(decipher_cache_stats().hits, 0u);
}

TEST(FieldEncryption, TheDecipherCacheStaysWithinItsBound) {
    install_data_key("bounded cache key");
    const std::string text(6000, 'x');
    std::string first;
    for (int i = 0; i < 10000; ++i) {
        std::string token = encrypt_text(text);
        if (i == 0) first = token;
    }
    const DecipherCacheStats stats = decipher_cache_stats();
    EXPECT_LE(stats.bytes, std::size_t{64} << 20);
    EXPECT_GT(stats.bytes, std::size_t{16} << 20);
    // A dropped entry is deciphered again.
    EXPECT_EQ(decrypt_text(first), text);
}

TEST(FieldEncryption, ThreadsShareTheKeyAndKeepTheirOwnContexts) {
    install_data_key("threads key");
    const std::string own = derive_fernet_key("threads key");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string text = "Wert " + std::to_string(t) + "/" + std::to_string(i);
                // The installed key and two standalone keys take turns on one thread.
                if (decrypt_text(encrypt_text(text)) != text) ++wrong;
                if (fernet_decrypt(vector_key, vector_token) != "hello") ++wrong;
                if (fernet_decrypt(own, fernet_encrypt(own, text, 1, vector_iv())) != text) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

std::string iv_of(const std::string& token) {
    return base64_decode(token, Base64Alphabet::url_safe)->substr(9, 16);
}

}  // namespace

// IVs come from a pool per thread: every token still gets its own, across refills and
// threads, and a forked child never repeats one its parent hands out.
TEST(FieldEncryption, EveryTokenHasItsOwnIv) {
    install_data_key("iv key");
    std::set<std::string> ivs;
    for (int i = 0; i < 2000; ++i) ivs.insert(iv_of(encrypt_text("x")));
    std::vector<std::string> other_thread;
    std::thread([&] {
        for (int i = 0; i < 600; ++i) other_thread.push_back(iv_of(encrypt_text("x")));
    }).join();
    ivs.insert(other_thread.begin(), other_thread.end());
    EXPECT_EQ(ivs.size(), 2600u);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string iv = iv_of(encrypt_text("x"));
        const bool written = write(pipe_ends[1], iv.data(), iv.size()) == 16;
        _exit(written ? 0 : 1);
    }
    close(pipe_ends[1]);
    const std::string parent_iv = iv_of(encrypt_text("x"));
    std::string child_iv(16, '\0');
    EXPECT_EQ(read(pipe_ends[0], child_iv.data(), child_iv.size()), 16);
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(child_iv, parent_iv);
    EXPECT_EQ(ivs.count(child_iv), 0u);
}

// Bulk writes leave the decipher cache as it was; their tokens read back all the same, and
// the cache keeps what is written again once the scope ends (also after a nested one).
TEST(FieldEncryption, BulkWritesAreNotKeptInTheDecipherCache) {
    install_data_key("bulk key");
    std::vector<std::string> tokens;
    {
        const BulkEncryption outer;
        {
            const BulkEncryption inner;
            tokens.push_back(encrypt_text("innen"));
        }
        tokens.push_back(encrypt_text("aussen"));
        EXPECT_EQ(decipher_cache_stats().entries, 0u);
    }
    EXPECT_EQ(decrypt_text(tokens[0]), "innen");
    EXPECT_EQ(decrypt_text(tokens[1]), "aussen");
    EXPECT_EQ(decipher_cache_stats().misses, 2u);
    const std::size_t entries = decipher_cache_stats().entries;
    const std::string kept = encrypt_text("danach");
    EXPECT_EQ(decipher_cache_stats().entries, entries + 1);
    EXPECT_EQ(decrypt_text(kept), "danach");
    EXPECT_EQ(decipher_cache_stats().misses, 2u);
}
