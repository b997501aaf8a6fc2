/*
 * Pins down the text form in which a password hash is stored and how a password is checked against
 * it, then the order in which the sources of the session secret are tried. A stored hash carries
 * its own count, salt and key, parted by dollar signs, so verifying needs only the password and
 * that text. Text that does not split or decode into those parts is a mismatch, not an exception.
 */
#include "app/core/security/passwords.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "app/core/crypto/digest.h"

using namespace zelmo::core;

TEST(Passwords, HashesAreSaltedAndVerify) {
    const std::string first = hash_password("Grüezi 123");
    const std::string second = hash_password("Grüezi 123");
    EXPECT_NE(first, second);
    for (const std::string& stored : {first, second}) {
        // Six digits and a dollar sign make seven characters. The offsets below build on that, so
        // a wrong prefix ends the test here.
        ASSERT_EQ(stored.substr(0, 7), "200000$");
        const auto salt_end = stored.find('$', 7);
        // 16 salt bytes make 24 characters of padded base64, and the 32 key bytes checked next
        // make 44.
        EXPECT_EQ(salt_end - 7, 24u);
        EXPECT_EQ(stored.size() - salt_end - 1, 44u);
        EXPECT_EQ(stored.find_first_of("+/"), std::string::npos);
        EXPECT_TRUE(verify_password("Grüezi 123", stored));
        EXPECT_FALSE(verify_password("Grüezi 124", stored));
    }
    // Same letters in another normal form (decomposed umlaut) are other bytes.
    EXPECT_FALSE(
        verify_password("Gru\xcc\x88"
                        "ezi 123",
                        first));
}

// The count of 1000 is taken from the stored text, not from the 200000 that new hashes get, so
// hashes made with another count still verify.
TEST(Passwords, UsesTheStoredCount) {
    // PBKDF2-HMAC-SHA-256("Grüezi", "0123456789abcdef", 1000), worked out independently.
    const std::string stored =
        "1000$MDEyMzQ1Njc4OWFiY2RlZg==$0lBg_Li4yohkmxVl2lhSIxG2xAkRcR4-b_0WfWcPCFY=";
    EXPECT_TRUE(verify_password("Grüezi", stored));
    EXPECT_FALSE(verify_password("Gruezi", stored));
    EXPECT_EQ(base64_encode(pbkdf2_sha256("password", "salt", 4096)),
              base64_encode(std::string("\xc5\xe4\x78\xd5\x92\x88\xc8\x41\xaa\x53\x0d\xb6\x84\x5c"
                                        "\x4c\x8d\x96\x28\x93\xa0\x01\xce\x4e\x11\xa4\x96\x38\x73"
                                        "\xaa\x98\x13\x4a",
                                        32)));
}

TEST(Passwords, MalformedHashesAreFalse) {
    // Salt and key are the pair that verifies above, so a case fails only through the part it
    // breaks. Forty key characters decode to 30 bytes, and with AA== added to 31, still not 32.
    const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg==";
    const std::string key = "0lBg_Li4yohkmxVl2lhSIxG2xAkRcR4-b_0WfWcPCFY=";
    const struct {
        const char* name;
        std::optional<std::string> stored;
    } cases[] = {
        {"no value", std::nullopt},
        {"empty", ""},
        {"no dollar", "1000"},
        {"two parts", "1000$" + salt},
        {"count not a number", "tausend$" + salt + "$" + key},
        {"count zero", "0$" + salt + "$" + key},
        {"count negative", "-1000$" + salt + "$" + key},
        {"count too large", "99999999999$" + salt + "$" + key},
        {"salt with wrong padding", "1000$MDEyMzQ1Njc4OWFiY2RlZg$" + key},
        {"salt not ASCII", "1000$MDEyMzQ1Njc4OWFiY2RlZ\xc3\xa4==$" + key},
        {"key cut short", "1000$" + salt + "$" + key.substr(0, 40)},
        {"key of another length", "1000$" + salt + "$" + key.substr(0, 40) + "AA=="},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verify_password("Grüezi", c.stored)) << c.name;
    }
    // Characters outside the alphabet are skipped, as the stored texts were read before.
    EXPECT_TRUE(verify_password("Grüezi", "1000$MDEy MzQ1Njc4OWFiY2RlZg==$" + key));
}

TEST(SessionSecret, FirstMatchingSourceWins) {
    int desktop_calls = 0;
    const auto desktop_file = [&] {
        ++desktop_calls;
        return std::string("desktop-key-file-text");
    };
    EXPECT_EQ(secret_key({.secret_key = " s ", .desktop = true, .desktop_key_text = desktop_file}),
              " s ");
    EXPECT_EQ(desktop_calls, 0);
    EXPECT_EQ(secret_key({.secret_key = "",
                          .desktop = true,
                          .desktop_key_text = desktop_file,
                          .env = "production"}),
              "desktop-key-file-text");
    EXPECT_EQ(secret_key({.env = "staging", .development_secret = "dev"}), "dev");

    // The environment name is trimmed and compared without regard to case, so this counts as
    // production and the development secret is not used.
    try {
        secret_key({.env = "  PRODUCTION ", .development_secret = "dev"});
        ADD_FAILURE() << "production web start without SECRET_KEY must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "SECRET_KEY must be configured in production");
    }
    EXPECT_THROW(secret_key({}), std::runtime_error);
}
