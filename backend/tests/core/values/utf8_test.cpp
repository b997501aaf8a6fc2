/*
 * Checks the handling of UTF-8 text: validation, repair of broken bytes, counting and cutting by
 * code points, and the trimming of blanks. A broken byte is not dropped: it counts as one
 * character, turns into U+FFFD when a text is repaired, and stays as it is when blanks are
 * stripped. The ValueText tests at the end cover the text form of JSON values and the shortest
 * digits of a double.
 */
#include "app/core/values/text/utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/values/text/value_text.h"

namespace zelmo::core {
namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The NUL row passes its length, because a string built from the bare literal would end at the
    // NUL.
    const Case cases[] = {
        {"", true},
        {"Grösse 12 €", true},
        {"\xF0\x9F\x98\x80", true},      // U+1F600
        {"\xC3", false},                 // cut sequence
        {"\xC0\xAF", false},             // overlong "/"
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"a\x80z", false},               // stray continuation byte
        {std::string("a\0b", 3), true},  // NUL is a character
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, BrokenBytesBecomeReplacementCharacters) {
    EXPECT_EQ(to_valid_utf8("a\xC3z"), "a\xEF\xBF\xBDz");
    // The first two of the three bytes of "€" give two replacements, one for each byte and not one
    // for the cut sequence.
    EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(to_valid_utf8("Müller"), "Müller");
    EXPECT_EQ(decode_utf8("aé€😀"), (std::u32string{U'a', U'é', U'€', U'😀'}));
    EXPECT_EQ(encode_utf8(U"aé€😀"), "aé€😀");
}

TEST(Utf8, LengthAndTruncationCountCodePoints) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("Größe"), 5u);
    EXPECT_EQ(utf8_length("😀x"), 2u);
    EXPECT_EQ(utf8_length("a\xC3"), 2u);
    // Three characters but four bytes, as "ö" takes two.
    EXPECT_EQ(utf8_truncate("Größe", 3), "Grö");
    EXPECT_EQ(utf8_truncate("Größe", 0), "");
    EXPECT_EQ(utf8_truncate("Größe", 99), "Größe");
    EXPECT_EQ(utf8_truncate("€€", 1), "€");
}

TEST(Utf8, StripsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    // The control character 0x1F is stripped as white space too. In the last row the broken lead
    // byte does not swallow the space after it, which is still removed.
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n\v\fx\x1F", "x"},
        {"\xC2\xA0"
         "Preis\xE2\x80\x83",
         "Preis"},                           // NBSP, EM SPACE
        {"\xE3\x80\x80x\xE2\x80\xA8", "x"},  // ideographic space, line separator
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space stays
        {"   ", ""},
        {"\xC3 ", "\xC3"},  // a broken byte is kept
    };
    for (const auto& c : cases) EXPECT_EQ(strip_whitespace(c.text), c.stripped) << c.text;
}

TEST(Utf8, TrimAsciiTakesOnlyTheGivenBlanks) {
    EXPECT_EQ(trim_ascii(" \t a b\r\n"), "a b");
    EXPECT_EQ(trim_ascii("\fa\v"), "\fa\v");
    // Form feed and vertical tab go only when C_SPACE is passed; the default set leaves them.
    EXPECT_EQ(trim_ascii("\fa\v", C_SPACE), "a");
    // Trimming stops at the NBSP, so the plain space behind it stays as well.
    EXPECT_EQ(trim_ascii("\xC2\xA0 a "), "\xC2\xA0 a");  // NBSP stays
    EXPECT_EQ(trim_ascii(" \r\n"), "");
}

TEST(Utf8, CollapseAndLower) {
    // A run of mixed blanks, such as NBSP and space, becomes one space, and the runs at the ends
    // vanish.
    EXPECT_EQ(collapse_whitespace("  a \t\n b\xC2\xA0 c  "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \n "), "");
    EXPECT_EQ(ascii_lower("OFF Ä"), "off Ä");
}

TEST(ValueText, TextFormOfLooseValues) {
    using json = nlohmann::ordered_json;
    struct Case {
        json value;
        std::string text;
    };
    // A float keeps its ".0", which sets 34.0 apart from an integer. Large and small values change
    // to an exponent: 1234567890123456.0 is written out but 1e16 is not, and 0.0001 is but 0.00001
    // becomes 1e-05.
    const Case cases[] = {
        {nullptr, ""},
        {"abc", "abc"},
        {true, "true"},
        {0, "0"},
        {-12, "-12"},
        {34.0, "34.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {2.675, "2.675"},
        {1e16, "1e+16"},
        {1234567890123456.0, "1234567890123456.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-300, "1.5e-300"},
        {json::array({1, "a"}), "[1,\"a\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_text(c.value), c.text) << c.value.dump();
}

TEST(ValueText, ShortestDecimalDigits) {
    // The double nearest to 2.675 lies slightly below it, yet the shortest digits that read back
    // as the same double are 2675.
    const ShortestDecimal tie = shortest_decimal(2.675);
    EXPECT_FALSE(tie.negative);
    EXPECT_EQ(tie.digits, "2675");
    EXPECT_EQ(tie.exponent, 0);
    const ShortestDecimal small = shortest_decimal(-0.0125);
    EXPECT_TRUE(small.negative);
    EXPECT_EQ(small.digits, "125");
    // The exponent belongs to the first digit: 0.0125 is 1.25 times ten to the power of -2.
    EXPECT_EQ(small.exponent, -2);
    EXPECT_EQ(shortest_decimal(0.0).digits, "0");
}

}  // namespace
}  // namespace zelmo::core
