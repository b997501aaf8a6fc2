/*
 * Runs the readers that turn posted text and JSON values into numbers, flags, colours and clean
 * text through tables of input and expected result. The readers differ on purpose in what they
 * accept and in what they give back for unreadable input: some return an empty optional, others a
 * fallback chosen by the caller. Several are called with JSON, plain strings and optional strings,
 * and the last tests go through a parsed form.
 */
#include "app/core/values/form_readers.h"
#include "app/core/web/posted_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace zelmo::core {
namespace {

using json = nlohmann::ordered_json;

// Too small and too large are treated differently: 1e-400 reads as zero and keeps its sign, while
// 1e400 does not read at all. Blanks are dropped at the ends, the no-break space included, but not
// between digits.
TEST(ParseNumber, DecimalNotationOnly) {
    struct Case {
        std::string text;
        std::optional<double> number;
    };
    const Case cases[] = {
        {"3", 3.0},
        {" 7 ", 7.0},
        {"-3.7", -3.7},
        {"+2", 2.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1E-2", 0.01},
        {"-.5e+1", -5.0},
        {"\t12\n", 12.0},
        {"\xC2\xA0"
         "4",
         4.0},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.000e999999", 0.0},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1 2", std::nullopt},
        {"1,5", std::nullopt},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
        {"--1", std::nullopt},
        {"abc", std::nullopt},
        // Non-finite values never read as numbers.
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"-inf", std::nullopt},
        {"Infinity", std::nullopt},
        {"1e400", std::nullopt},
        {"-1e309", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_number(c.text);
        EXPECT_EQ(parsed, c.number) << c.text;
        // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign; the case -1e-400
        // needs this check.
        if (parsed && c.number) {
            EXPECT_EQ(std::signbit(*parsed), std::signbit(*c.number)) << c.text;
        }
    }
}

// Apostrophes are dropped and a comma stands for the decimal point: 1'234,50 reads as 1234.5. In
// 1,234.50 that would give two points, so the fallback is returned. No readable case equals -1,
// which keeps the fallback recognisable.
TEST(SafeNumber, RewritesSeparatorsAndFallsBack) {
    struct Case {
        json value;
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {3, 3.0},
        {2.5, 2.5},
        {"1'234,50", 1234.5},
        {"1\xE2\x80\x99"
         "234.5",
         1234.5},  // right single quotation mark
        {"1,234.50", -1.0},
        {"abc", -1.0},
        {"   ", -1.0},
        {"", -1.0},
        {nullptr, -1.0},
        {true, -1.0},
        {"inf", -1.0},
        {"NAN", -1.0},
        {nan, -1.0},
        {json::array(), -1.0},
        {" 8,1 ", 8.1},
    };
    // dump() writes NaN as null, so a failure message alone does not tell the NaN case from the
    // null case.
    for (const auto& c : cases) EXPECT_EQ(safe_number(c.value, -1.0), c.expected) << c.value.dump();
    EXPECT_EQ(safe_number(json("x")), 0.0);
    EXPECT_EQ(safe_number("12,5"), 12.5);
    EXPECT_EQ(safe_number(std::string("1'000")), 1000.0);
    EXPECT_EQ(safe_number(std::optional<std::string>{}, 4.0), 4.0);
    EXPECT_EQ(safe_number(std::optional<std::string>{"2"}, 4.0), 2.0);
}

// Takes the same separators as safe_number, but an empty optional keeps unreadable text apart from
// a real zero.
TEST(ParseMoneyText, ReadsSwissWritingAndTellsWhatDoesNotRead) {
    using D = std::optional<double>;
    const std::vector<std::pair<std::string, D>> cases = {
        {"0,45", 0.45},          {"1'000", 1000.0},
        {"1’000.50", 1000.5},    {" 12,5 ", 12.5},
        {"-3,5", -3.5},          {"1'234'567.8", 1234567.8},
        {"", std::nullopt},      {"  ", std::nullopt},
        {"abc", std::nullopt},   {"1,000.50", std::nullopt},
        {"nan", std::nullopt},   {"inf", std::nullopt},
        {"1e400", std::nullopt}, {"CHF 5", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_money_text(text), expected) << text;
}

// Separators are not rewritten here, so 1,5 and 1'000 do not read. Fractions are cut, not rounded:
// -3.7 gives -3. Values beyond the signed 64-bit range, such as 1e19, give nothing instead of
// wrapping, while the lowest value itself still reads.
TEST(SafeInt, CutsTowardZero) {
    using I = std::optional<std::int64_t>;
    struct Case {
        json value;
        I expected;
    };
    const Case cases[] = {
        {"7 ", 7},
        {"12.9", 12},
        {"-3.7", -3},
        {"1e3", 1000},
        {"-0.5", 0},
        {12.9, 12},
        {-3.7, -3},
        {42, 42},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"1,5", std::nullopt},
        {"1'000", std::nullopt},
        {true, std::nullopt},
        {"1e19", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_int(c.value), c.expected) << c.value.dump();
    EXPECT_EQ(safe_int("5"), I{5});
    EXPECT_EQ(safe_int(std::optional<std::string>{}), std::nullopt);
    EXPECT_EQ(safe_int(std::optional<std::string>{"9.99"}), I{9});
}

// Only a few words mean false, after trimming and ignoring case; other text is true, even "nein"
// and "0.0". Null and blank text take the default. The integer 0 is false, but the float 0.0 is
// true.
TEST(SafeBool, FalseWordsAndDefaults) {
    struct Case {
        json value;
        bool default_value;
        bool expected;
    };
    const Case cases[] = {
        {false, true, false},  {true, false, true}, {"False", true, false},  {" OFF ", true, false},
        {"no", true, false},   {"0", true, false},  {"ja", false, true},     {"nein", false, true},
        {"0.0", false, true},  {0, true, false},    {1, false, true},        {0.0, false, true},
        {nullptr, true, true}, {"", true, true},    {nullptr, false, false}, {"   ", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_bool(c.value, c.default_value), c.expected) << c.value.dump();
    }
    EXPECT_FALSE(safe_bool("false", true));
    EXPECT_TRUE(safe_bool(std::optional<std::string>{}, true));
}

TEST(QuantityFromValue, NonNegativeOrFallback) {
    struct Case {
        json value;
        double expected;
    };
    // The fallback 9 separates two outcomes: a readable negative is raised to 0, while unreadable
    // or non-finite input, "-inf" included, gives the fallback.
    const Case cases[] = {
        {"2.5", 2.5},
        {" 3 ", 3.0},
        {4, 4.0},
        {-2, 0.0},
        {"-1.5", 0.0},
        {true, 1.0},
        {false, 0.0},
        {"1,5", 9.0},
        {"abc", 9.0},
        {"", 9.0},
        {nullptr, 9.0},
        {"nan", 9.0},
        {"-inf", 9.0},
        {std::numeric_limits<double>::quiet_NaN(), 9.0},
        {std::numeric_limits<double>::infinity(), 9.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantity_from_value(c.value, 9.0), c.expected) << c.value.dump();
    }
    EXPECT_EQ(quantity_from_value("x"), 0.0);
    // Checked by sign bit because an equality test would accept -0.0 as well.
    EXPECT_FALSE(std::signbit(quantity_from_value(json(-0.0))));
}

// Only an accepted colour is put in lower case. The fallback comes back as given, neither checked
// nor changed, so "#D7DED8" keeps its capitals.
TEST(SanitizeHexColor, SixDigitsInLowerCase) {
    struct Case {
        json value;
        std::string expected;
    };
    const Case cases[] = {
        {" #A1B2C3 ", "#a1b2c3"}, {"#abcdef", "#abcdef"}, {"#abc", "dflt"},
        {"a1b2c3", "dflt"},       {"#a1b2c3d", "dflt"},   {"#g1b2c3", "dflt"},
        {nullptr, "dflt"},        {123456, "dflt"},       {"", "dflt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_hex_color(c.value, "dflt"), c.expected) << c.value.dump();
    }
    EXPECT_EQ(sanitize_hex_color("#FFFFFF", "#000000"), "#ffffff");
    EXPECT_EQ(sanitize_hex_color(std::optional<std::string>{}, "#D7DED8"), "#D7DED8");
}

TEST(FormReaders, TextCheckboxAndFloat) {
    FormData form = parse_urlencoded(
        "title=++Angebot+&blank=++&empty=&box1=+JA+&box2=On&box3=nein&box4=&"
        "rate=8,1&big=1'000&x=1&x=+2,5+&bad=abc");

    // The default stands in only for a field that was not posted, and is not trimmed. A field
    // posted blank stays empty, so a user can clear a value.
    EXPECT_EQ(form_text(form, "missing", "Zavovez"), "Zavovez");
    EXPECT_EQ(form_text(form, "missing", "  raw  "), "  raw  ");
    EXPECT_EQ(form_text(form, "blank", "Zavovez"), "");
    EXPECT_EQ(form_text(form, "empty", "Zavovez"), "");
    EXPECT_EQ(form_text(form, "title"), "Angebot");

    // Works the other way round from safe_bool: only known words tick the box, so "nein" is false
    // here.
    EXPECT_TRUE(form_checkbox(form, "box1"));
    EXPECT_TRUE(form_checkbox(form, "box2"));
    EXPECT_FALSE(form_checkbox(form, "box3"));
    EXPECT_FALSE(form_checkbox(form, "box4"));
    EXPECT_FALSE(form_checkbox(form, "missing"));

    // A decimal comma is read, but an apostrophe is not dropped as in safe_number, so 1'000 gives
    // the fallback.
    EXPECT_DOUBLE_EQ(form_float(form, "rate", 0.0), 8.1);
    EXPECT_EQ(form_float(form, "big", -1.0), -1.0);
    EXPECT_EQ(form_float(form, "x", -1.0), 2.5);  // the last value counts
    EXPECT_EQ(form_float(form, "bad", -1.0), -1.0);
    EXPECT_EQ(form_float(form, "empty", -1.0), -1.0);
    EXPECT_EQ(form_float(form, "missing", -1.0), -1.0);
}

TEST(CleanPostedText, KeepsTabAndLineFeedAndDropsOtherControls) {
    struct Case {
        std::string posted;
        std::string stored;
    };
    // The length 7 is needed because the text holds a NUL, at which the string would otherwise
    // end. The literal is split after \x01 since the C would be read as a further hex digit.
    const std::vector<Case> cases = {
        {std::string("A\0B\x01"
                     "C\x1B"
                     "D",
                     7),
         "ABCD"},
        {"Zeile 1\r\nZeile 2", "Zeile 1\nZeile 2"},
        {"a\tb\nc", "a\tb\nc"},
        {"lone\rreturn", "lonereturn"},
        {"del\x7F", "del"},
        {"\x1F\x0B\x0C\x08x", "x"},
        {"ä € 😀 \xC2\x85", "ä € 😀 \xC2\x85"},  // only C0 and DEL, never UTF-8 bytes
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_posted_text(c.posted), c.stored) << c.posted;

    // Cleaning keeps the line feed, so it is the trimming in form_text that removes it from the
    // end.
    FormData form;
    form.add("note",
             " A\x01"
             "B\r\n ");
    EXPECT_EQ(form_text(form, "note"), "AB");
}

}  // namespace
}  // namespace zelmo::core
