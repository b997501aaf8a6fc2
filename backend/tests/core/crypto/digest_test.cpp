#include "app/core/crypto/digest.h"

#include <gtest/gtest.h>

using namespace zelmo::core;

namespace {
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}
}  // namespace

TEST(Digest, KnownDigestsAndRandomBytes) {
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(random_bytes(48).size(), 48u);
    EXPECT_NE(random_bytes(16), random_bytes(16));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(Digest, Base64Encoding) {
    const std::string bytes = "\xfb\xff\xbf";
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64_encode(bytes, Base64Alphabet::url_safe), "-_-_");
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("a"), "YQ==");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_encode("ab", Base64Alphabet::url_safe, false), "YWI");
    EXPECT_EQ(base64_encode(std::string(48, '\xff'), Base64Alphabet::url_safe, false).size(), 64u);
}

TEST(Digest, ForgivingBase64Decoding) {
    const struct {
        const char* text;
        Base64Alphabet alphabet;
        std::optional<std::string> bytes;
    } cases[] = {
        {"YWJj", Base64Alphabet::standard, "abc"},
        {"YWJ", Base64Alphabet::standard, std::nullopt},    // wrong padding
        {"YWJjZ", Base64Alphabet::standard, std::nullopt},  // dangling character
        {"YW==", Base64Alphabet::standard, "a"},
        {"YW=", Base64Alphabet::standard, std::nullopt},
        {"YW J\nj!", Base64Alphabet::standard, "abc"},  // outside the alphabet: skipped
        {"YQ==YWJj", Base64Alphabet::standard, "a"},    // the rest after padding is ignored
        {"=YWJj", Base64Alphabet::standard, "abc"},
        {"", Base64Alphabet::standard, ""},
        {"+/+/", Base64Alphabet::standard, "\xfb\xff\xbf"},
        {"-_-_", Base64Alphabet::standard, ""},
        {"-_-_", Base64Alphabet::url_safe, "\xfb\xff\xbf"},
        {"+/+/", Base64Alphabet::url_safe, "\xfb\xff\xbf"},
        {"YWJj\xc3\xa4", Base64Alphabet::standard, std::nullopt},  // not ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_decode(c.text, c.alphabet), c.bytes) << c.text;
    }
}

TEST(Digest, StrictBase64Decoding) {
    EXPECT_EQ(base64_decode_strict("YWJj"), "abc");
    EXPECT_EQ(base64_decode_strict("YW=="), "a");
    EXPECT_EQ(base64_decode_strict("YWI="), "ab");
    for (const char* text : {"YWJ", "YW=", "Y===", "YW J", "YW=j", "-_-_", "YWJj\n"}) {
        EXPECT_FALSE(base64_decode_strict(text).has_value()) << text;
    }
    EXPECT_EQ(base64_decode_strict("YWI", Base64Alphabet::url_safe, false), "ab");
    EXPECT_EQ(base64_decode_strict("-_-_", Base64Alphabet::url_safe, false), "\xfb\xff\xbf");
    EXPECT_FALSE(base64_decode_strict("YWI=", Base64Alphabet::url_safe, false).has_value());
    EXPECT_FALSE(base64_decode_strict("YWJjZ", Base64Alphabet::url_safe, false).has_value());
    EXPECT_FALSE(base64_decode_strict("+/+/", Base64Alphabet::url_safe, false).has_value());
}

// The keyed digest under a kept key gives the one-call HMAC's bytes (RFC 4231's cases:
// a short key, a key of exactly one block, a key longer than the block, an empty text),
// and one key serves many texts alike.
TEST(Digest, KeptHmacKeyMatchesTheOneCallHmac) {
    struct Case {
        std::string key;
        std::string data;
        std::string expected;
    };
    const Case cases[] = {
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(64, 'k'), "", hex(hmac_sha256(std::string(64, 'k'), ""))},
        {"", "Zürich", hex(hmac_sha256("", "Zürich"))},
    };
    for (const Case& c : cases) {
        const HmacSha256Key key(c.key);
        EXPECT_EQ(hex(key.mac(c.data)), c.expected) << c.data;
        EXPECT_EQ(hex(key.mac(c.data)), c.expected) << "second use: " << c.data;
        EXPECT_EQ(key.mac(c.data + "x"), hmac_sha256(c.key, c.data + "x"));
    }
}
