#include "app/core/values/json_text.h"

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/values/text/value_text.h"

using zelmo::core::json_member_text;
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
    // Numbers that spell the markers with ever more zeros, beside a bare word: each
    // keeps its value, and the bare word stays the bare word.
    std::string zeros = "[";
    for (int n = 0; n < 2000; ++n) zeros += "0.0e+" + std::string(2 + n, '0') + ",";
    auto many = parse_json(zeros + "NaN, 1.0e+000]");
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 2002u);
    EXPECT_EQ((*many)[1999], 0.0);
    EXPECT_TRUE(std::isnan((*many)[2000].get<double>()));
    EXPECT_EQ((*many)[2001], 1.0);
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

namespace {

// What the full read gives: an unreadable text falls back to the empty object, then the
// member's value_text.
std::string member_text_of_parse(std::string_view text, const char* key) {
    const Json value = parse_json(text).value_or(Json::object());
    const auto member = value.find(key);
    return member == value.end() ? "" : zelmo::core::value_text(*member);
}

struct MemberCase {
    std::string text;
    std::string expected;  // the member "subject" in its text form
};

// The texts a details column may hold, with the member "subject" as the parse and a
// look-up give it.
std::vector<MemberCase> member_cases() {
    using namespace std::string_literals;
    return {
        // nothing, or no object
        {"", ""},
        {" \n", ""},
        {"{}", ""},
        {R"([{"subject":"x"}])", ""},
        {R"("subject")", ""},
        {"null", ""},
        {"17", ""},
        {R"({"title":"x"})", ""},
        {R"({"Subject":"x","subject ":"y"})", ""},
        // a text, with blanks, escapes and umlauts
        {R"({"subject":"Umbau 2. Stock"})", "Umbau 2. Stock"},
        {" \r\n{ \"subject\" :\t\"a\" } \n", "a"},
        {R"({"subject":""})", ""},
        {R"({"subject":"M\u00fcller \u00FC \"Nord\" a\\b\/c\n\t\r\b\f"})",
         "Müller ü \"Nord\" a\\b/c\n\t\r\b\f"},
        {R"({"subject":"\ud83d\ude00 \u20ac \u00e4"})", "😀 € ä"},
        {R"({"subject":"a\u0000b"})", "a\0b"s},
        {"{\"subject\":\"Z\xc3\xbcrich\"}", "Zürich"},
        {R"({"subj\u0065ct":"ja"})", "ja"},
        // other values in their text form
        {R"({"subject":12})", "12"},
        {R"({"subject":-0})", "0"},
        {R"({"subject":1.50})", "1.5"},
        {R"({"subject":1E2})", "100.0"},
        {R"({"subject":18446744073709551615})", "18446744073709551615"},
        {R"({"subject":true})", "true"},
        {R"({"subject":null})", ""},
        {R"({"subject":NaN})", "nan"},
        {R"({"subject":-Infinity})", "-inf"},
        {R"({"subject":{"b":1,"a":[2.0,"\u00fc"]}})", "{\"b\":1,\"a\":[2.0,\"ü\"]}"},
        {R"({"subject":[]})", "[]"},
        // only the top level counts
        {R"({"position":{"subject":"innen"},"items":[{"subject":"x"}]})", ""},
        {R"({"a":{"subject":"innen","b":[1,{"c":"}"}]},"subject":"aussen"})", "aussen"},
        {R"({"note":"\"subject\":\"nein\"","subject":"ja"})", "ja"},
        // a key twice: its last value
        {R"({"subject":"erst","x":1,"subject":"zweit"})", "zweit"},
        {R"({"subject":"erst","subject":7})", "7"},
        {R"({"subject":7,"subject":"zweit"})", "zweit"},
        {R"({"subject":"erst","subject":null})", ""},
        // values the reader skips
        {R"({"n":[-1.5e-7,0,1e+99,true,false,null,{},[[]]],"subject":"a"})", "a"},
        {R"({"v":NaN,"w":[Infinity],"subject":"a"})", "a"},
        {R"({"subject":"a","big":1e308})", "a"},
        {"{\"subject\":\"a\",\"n\":1" + std::string(300, '0') + "}", "a"},
        {"{\"subject\":\"a\",\"d\":" + std::string(200, '[') + std::string(200, ']') + "}", "a"},
        {"\xef\xbb\xbf{\"subject\":\"a\"}", "a"},
        // not JSON: the whole text is unreadable
        {R"({"subject":"Umbau")", ""},
        {R"({"subject":"Umbau",})", ""},
        {R"({"subject":"Umbau"} x)", ""},
        {R"({"subject":"Umbau"}{})", ""},
        {R"({"subject":"Umbau","n":01})", ""},
        {R"({"subject":"Umbau","n":1.})", ""},
        {R"({"subject":"Umbau","n":-})", ""},
        {R"({"subject":"Umbau","n":1e400})", ""},
        {"{\"subject\":\"a\",\"n\":1" + std::string(400, '0') + "}", ""},
        {R"({"subject":"Umbau","s":"\ud800"})", ""},
        {R"({"subject":"Umbau","s":"\udc00"})", ""},
        {R"({"subject":"Umbau","s":"\ud800\u0041"})", ""},
        {R"({"subject":"Umbau","s":"\x"})", ""},
        {R"({"subject":"Umbau","s":"\u12g4"})", ""},
        {R"({"subject":"Umbau",'s':1})", ""},
        {R"({"subject":"Umbau","s":tru})", ""},
        {R"({"subject":"Umbau","s":nan})", ""},
        {R"({"subject":"Umbau" "s":1})", ""},
        {"{\"subject\":\"a\x01\"}", ""},
        {"{\"subject\":\"a\",\"s\":\"\xff\"}", ""},
        {"{\"subject\":\"a\",\"d\":" + std::string(1001, '[') + std::string(1001, ']') + "}", ""},
        {" {\"subject\":\"a\"}\xef\xbb\xbf", ""},
    };
}

// Documents of the shape the quotes store, for the edits below.
const std::vector<std::string>& stored_documents() {
    static const std::vector<std::string> documents = {
        R"({"customer_email":"info@muster.ch","subject":"Umbau \"Nord\" \u00fc\ud83d\ude00",)"
        R"("valid_until":"2026-03-09","tax_rate":8.1,"positions":[{"subject":"innen","q":-2.5e-3,)"
        R"("ok":true,"n":null,"rows":[[1,2],[]]}],"calculation_source":{"quantity_1":"5"}})",
        R"({"a":{},"subject":7,"b":[{"subject":"x"}],"subject":"zweit","c":"\\\/"})",
        R"( { "subject" : "a" , "z" : [ 0 , -0.0 , 1E+2 ] } )",
    };
    return documents;
}

// Each text one edit away from the document (a character taken out, put in, replaced, or
// a piece of the document copied in), wherever the edit lands: a key, a string, an escape,
// a number, a bracket.
template <class Check>
void for_each_edit(const std::string& document, int rounds, Check&& check) {
    const std::string alphabet = "{}[]\":,\\/ \n0123456789-+.eEubfnrtlasx\x01\x7f\xc3\xbc\xff";
    std::mt19937 random(20261217);
    for (int round = 0; round < rounds; ++round) {
        std::string text = document;
        const std::size_t at = random() % (text.size() + 1);
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 4) {
            case 0:
                if (at < text.size()) text.erase(at, 1);
                break;
            case 1:
                text.insert(at, 1, c);
                break;
            case 2:
                if (at < text.size()) text[at] = c;
                break;
            default:
                text.insert(at, text.substr(random() % text.size(), 1 + random() % 12));
                break;
        }
        check(text);
    }
}

// The members as the parse and look-ups give them.
Json members_of_parse(std::string_view text, std::span<const std::string_view> keys) {
    Json out = Json::object();
    const auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return out;
    for (const std::string_view key : keys) {
        const auto member = parsed->find(std::string(key));
        if (member != parsed->end()) out[std::string(key)] = *member;
    }
    return out;
}

}  // namespace

// The member as the parse and a look-up give it, for the texts a details column may hold.
TEST(JsonMemberText, GivesWhatTheParseAndALookUpGive) {
    for (const auto& c : member_cases()) {
        EXPECT_EQ(json_member_text(c.text, "subject"), c.expected) << c.text;
        EXPECT_EQ(member_text_of_parse(c.text, "subject"), c.expected) << c.text;
    }
}

// Texts one edit away from a document of the shape the quotes store: the member is what the
// full read gives, so the reader never takes a broken text for a readable one.
TEST(JsonMemberText, AgreesWithTheParseOnEditedDocuments) {
    for (const std::string& document : stored_documents()) {
        ASSERT_EQ(json_member_text(document, "subject"), member_text_of_parse(document, "subject"));
        for_each_edit(document, 4000, [](const std::string& text) {
            EXPECT_EQ(json_member_text(text, "subject"), member_text_of_parse(text, "subject"))
                << text;
        });
    }
}

// Several members at once, over the same texts and edits: what the parse and look-ups give,
// also for keys given twice, keys the text lacks, and a key asked for twice.
TEST(JsonMembers, AgreeWithTheParseAndLookUps) {
    const std::vector<std::vector<std::string_view>> key_sets = {
        {"subject"},
        {"subject", "positions", "tax_rate", "missing"},
        {"a", "b", "c", "z", "subject"},
        {"calculation_source", "valid_until", "subject", "subject"},
        {},
    };
    std::vector<std::string> texts;
    for (const auto& c : member_cases()) texts.push_back(c.text);
    for (const std::string& document : stored_documents()) {
        texts.push_back(document);
        for_each_edit(document, 1500, [&](const std::string& text) { texts.push_back(text); });
    }
    for (const auto& keys : key_sets) {
        for (const std::string& text : texts) {
            const Json found = zelmo::core::json_members(text, keys);
            const Json expected = members_of_parse(text, keys);
            // NaN is never equal to itself: compare the written texts.
            ASSERT_EQ(write_json(found), write_json(expected)) << text;
        }
    }
}
