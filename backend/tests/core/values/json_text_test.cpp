#include "app/core/values/json_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using zelmo::core::JsonStyle;
using zelmo::core::parse_json;
using zelmo::core::write_json;
using Json = nlohmann::ordered_json;

TEST(JsonText, NumbersKeepTheirKindAndShortestForm) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        Json value;
        const char* text;
    } cases[] = {
        {1, "1"},
        {-7, "-7"},
        {18446744073709551615ull, "18446744073709551615"},
        {1.0, "1.0"},
        {34.0, "34.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {2.675, "2.675"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.00001, "1e-05"},
        {2.5e-7, "2.5e-07"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345680000.0, "1.2345678901234568e+20"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {inf, "Infinity"},
        {-inf, "-Infinity"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_json(c.value), c.text);
    }
}

TEST(JsonText, EscapesStrings) {
    const struct {
        const char* value;
        bool ensure_ascii;
        const char* text;
    } cases[] = {
        {"a/b", false, R"("a/b")"},
        {"\"q\" \\", false, R"("\"q\" \\")"},
        {"\n\r\t\b\f", false, R"("\n\r\t\b\f")"},
        {"\x01\x1f", false, R"("\u0001\u001f")"},
        {"\x7f", false, "\"\x7f\""},
        {"\x7f", true, R"("\u007f")"},
        {"Müller", false, "\"Müller\""},
        {"Müller", true, R"("M\u00fcller")"},
        {"€", true, R"("\u20ac")"},
        {"😀", true, R"("\ud83d\ude00")"},
        {"😀", false, "\"😀\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_json(Json(c.value), {.ensure_ascii = c.ensure_ascii}), c.text) << c.value;
    }
    EXPECT_THROW(write_json(Json("\xff")), std::invalid_argument);
    EXPECT_THROW(write_json(Json("\xed\xa0\x80")), std::invalid_argument);  // encoded surrogate
}

TEST(JsonText, CompactAndIndentedLayout) {
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = Json::array({1.5, "x", nullptr, true});
    value["empty_map"] = Json::object();
    value["empty_list"] = Json::array();
    value["nested"] = {{"ä", false}};

    EXPECT_EQ(write_json(value),
              R"({"zeta":1,"alpha":[1.5,"x",null,true],"empty_map":{},"empty_list":[],)"
              R"("nested":{"ä":false}})");
    EXPECT_EQ(write_json(value, {.indent = 2, .ensure_ascii = true}),
              "{\n"
              "  \"zeta\": 1,\n"
              "  \"alpha\": [\n"
              "    1.5,\n"
              "    \"x\",\n"
              "    null,\n"
              "    true\n"
              "  ],\n"
              "  \"empty_map\": {},\n"
              "  \"empty_list\": [],\n"
              "  \"nested\": {\n"
              "    \"\\u00e4\": false\n"
              "  }\n"
              "}");
    EXPECT_EQ(write_json(Json::object(), {.indent = 2}), "{}");
    EXPECT_EQ(write_json(Json::array(), {.indent = 4}), "[]");
}

TEST(JsonText, ParsesNonFiniteWordsOutsideStrings) {
    auto parsed = parse_json(R"({"a": NaN, "b": [Infinity, -Infinity], "c": "NaN -Infinity"})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(std::isnan((*parsed)["a"].get<double>()));
    EXPECT_EQ((*parsed)["b"][0].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ((*parsed)["b"][1].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ((*parsed)["c"], "NaN -Infinity");

    // A number that looks like the internal stand-in stays what it is.
    auto lookalike = parse_json("[0.0e+00, 1.0e+00, -1.0e+00, NaN]");
    ASSERT_TRUE(lookalike.has_value());
    EXPECT_EQ(write_json(*lookalike), "[0.0,1.0,-1.0,NaN]");
}

// Each bare word alone, and texts with none (which are read without the substitution).
TEST(JsonText, ReadsEachBareWordAloneAndLookalikesWithoutAny) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"[NaN]", "[NaN]"},
        {"[Infinity]", "[Infinity]"},
        {"[-Infinity]", "[-Infinity]"},
        {"[0.0e+00, 1.0e+00, -1.0e+00]", "[0.0,1.0,-1.0]"},
        {R"({"Infinity": "NaN", "x": 1e5})", R"({"Infinity":"NaN","x":100000.0})"},
    };
    for (const auto& c : cases) {
        auto value = parse_json(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(write_json(*value), c.written) << c.text;
    }
}

TEST(JsonText, ParseKeepsOrderKindsAndEscapes) {
    auto parsed = parse_json(R"({"z": 1, "a": 1.0, "m": "M\u00fcller \ud83d\ude00", "z": 2})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(write_json(*parsed), R"({"z":2,"a":1.0,"m":"Müller 😀"})");

    for (const char* text : {"[]", "null", "\"text\"", "-3", "[[1,{\"a\":[]}]]"}) {
        auto value = parse_json(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_EQ(write_json(*value), text);
    }
}

TEST(JsonText, RefusesWhatIsNotJson) {
    for (const char* text :
         {"", " ", "{", "[1,]", "{'a': 1}", "nan", "inf", "-NaN", "1NaN", "NaNa", "[1] 2", "\"open",
          "\"\xff\"", "[\"\\ud800\"]", "{\"a\" NaN}", "// x\n1"}) {
        EXPECT_FALSE(parse_json(text).has_value()) << text;
    }
}

TEST(JsonText, RefusesNestingTooDeepToHandle) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_json(nested(1000)).has_value());
    EXPECT_FALSE(parse_json(nested(1001)).has_value());
    EXPECT_FALSE(parse_json(nested(500000)).has_value());
}
