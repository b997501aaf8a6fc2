/*
 * Checks how values are read out of stored JSON: as a number, as a member that may be absent, and
 * as display text. Table-driven tests pair each stored value with its expected result, and a last
 * test sweeps fractional numbers across the limits where the text changes form. A lookup returns a
 * pointer, null when the member is absent, and the test for unset values takes that pointer
 * directly. The same lookups also run on arrays, text and null, which must behave as if they had
 * no members.
 */
#include "app/core/general/json_lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zelmo::core {
namespace {

using Json = nlohmann::ordered_json;

// Text counts as a number when it reads as one, even with spaces around it, so " 12 " gives 12.0.
// Booleans do not turn into 1 or 0, and infinity gives no number although it is stored as one.
TEST(JsonLookup, NumberOfAStoredValue) {
    struct Case {
        Json value;
        std::optional<double> number;
    };
    const Case cases[] = {
        {Json(2.5), 2.5},
        {Json(-3), -3.0},
        {Json("0.45"), 0.45},
        {Json(" 12 "), 12.0},
        {Json("abc"), std::nullopt},
        {Json(""), std::nullopt},
        {Json(true), std::nullopt},
        {Json(false), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json(std::numeric_limits<double>::infinity()), std::nullopt},
        {Json::array({1}), std::nullopt},
        {Json::object({{"a", 1}}), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(json_number(c.value), c.number) << c.value.dump();
}

// A stored 0, false, empty list or single space is a value somebody entered, so only a missing
// key, null and "" count as unset.
TEST(JsonLookup, UnsetIsAbsentNullOrEmptyText) {
    const Json map = {{"none", nullptr}, {"empty", ""}, {"blank", " "},
                      {"zero", 0},       {"no", false}, {"list", Json::array()}};
    struct Case {
        const char* key;
        bool unset;
    };
    const Case cases[] = {{"missing", true}, {"none", true}, {"empty", true}, {"blank", false},
                          {"zero", false},   {"no", false},  {"list", false}};
    for (const Case& c : cases) EXPECT_EQ(is_unset(json_member(map, c.key)), c.unset) << c.key;
    EXPECT_TRUE(is_unset(nullptr));
}

TEST(JsonLookup, MemberOrNull) {
    const Json map = {{"a", 1}, {"b", nullptr}};
    EXPECT_EQ(json_member_or_null(map, "a"), Json(1));
    // Three of these hosts are not objects at all; the lookup has to answer for them as it does
    // for an object that lacks the key.
    for (const Json& from : {map, Json::array({1}), Json("a"), Json()}) {
        EXPECT_TRUE(json_member_or_null(from, "c").is_null()) << from.dump();
        EXPECT_EQ(json_member(from, "c"), nullptr) << from.dump();
    }
    // A stored null and a missing key look alike through json_member_or_null; only the pointer
    // from json_member tells them apart.
    EXPECT_TRUE(json_member_or_null(map, "b").is_null());
    EXPECT_NE(json_member(map, "b"), nullptr);
}

// The text of a member, as every page, PDF, Word file and export shows it: one row per kind
// of stored value, whole and fractional numbers on both sides of where a shorter form could
// take an exponent.
TEST(JsonLookup, MemberTextOfEveryKindOfValue) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json value;
        std::string text;
    };
    // The 64-bit limits catch integers that pass through a double, which cannot hold
    // 9223372036854775807 exactly. 2 and 2.0 stay distinct, and 9999999999999998.0 is still
    // written out while 1e16 is not.
    const std::vector<Case> cases = {
        {Json("Offerte 12"), "Offerte 12"},
        {Json(""), ""},
        {Json(" 2.50 "), " 2.50 "},
        {Json("Grösse ≥ 3"), "Grösse ≥ 3"},
        {Json(0), "0"},
        {Json(2), "2"},
        {Json(-7), "-7"},
        {Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(2.0), "2.0"},
        {Json(2.5), "2.5"},
        {Json(-0.125), "-0.125"},
        {Json(0.1), "0.1"},
        {Json(-0.0), "-0.0"},
        {Json(123456789012.345), "123456789012.345"},
        {Json(1e15), "1000000000000000.0"},
        {Json(-1e15), "-1000000000000000.0"},
        {Json(9999999999999998.0), "9999999999999998.0"},
        {Json(1e16), "1e+16"},
        {Json(-1.5e17), "-1.5e+17"},
        {Json(1e-4), "0.0001"},
        {Json(1e-5), "1e-05"},
        {Json(inf), "inf"},
        {Json(-inf), "-inf"},
        {Json(std::nan("")), "nan"},
        {Json(true), "true"},
        {Json(false), "false"},
        {Json(nullptr), ""},
        {Json::array({1, 2.0, "x"}), "[1,2.0,\"x\"]"},
        {Json::object({{"a", "b"}}), "{\"a\":\"b\"}"},
        {Json::array(), "[]"},
    };
    // Whatever a member holds: a host that is no object has no members.
    const std::vector<Json> no_objects = {Json::array({"k"}), Json("k"), Json(3), Json(true),
                                          Json()};
    for (const Case& c : cases) {
        // The wanted key stands second, so an answer taken from the first member would show up as
        // "x".
        const Json map = {{"other", "x"}, {"k", c.value}};
        EXPECT_EQ(member_text(map, "k"), c.text) << map.dump();
        EXPECT_EQ(member_text(map, "missing"), "") << map.dump();
        // An array around the object hides its members: the lookup does not descend into elements.
        EXPECT_EQ(member_text(Json::array({map}), "k"), "") << map.dump();
        for (const Json& host : no_objects) EXPECT_EQ(member_text(host, "k"), "") << host.dump();
    }
}

// Over a family of fractional numbers from 1e-7 to 1e18, of both signs: the text reads back
// as the same number, never as a whole number, and takes an exponent only below 1e-4 and
// from 1e16 on.
TEST(JsonLookup, MemberTextOfAFractionalNumberReadsBackAsIt) {
    for (int exponent = -7; exponent <= 18; ++exponent) {
        for (const double mantissa : {1.0, 1.5, 2.25, 9.999999999999998, 3.141592653589793}) {
            for (const double sign : {1.0, -1.0}) {
                // The product may be rounded, so the text is compared with the double that came
                // out, not with the decimal it was built from.
                const double value = sign * mantissa * std::pow(10.0, exponent);
                const std::string text = member_text(Json{{"k", value}}, "k");
                SCOPED_TRACE(text);
                EXPECT_EQ(std::stod(text), value);
                // A whole value such as 1000 needs its ".0", while 1e+16 has no point and passes
                // by its "e".
                EXPECT_NE(text.find_first_of(".e"), std::string::npos);
                const double size = std::fabs(value);
                EXPECT_EQ(text.find('e') != std::string::npos, size < 1e-4 || size >= 1e16);
            }
        }
    }
}

}  // namespace
}  // namespace zelmo::core
