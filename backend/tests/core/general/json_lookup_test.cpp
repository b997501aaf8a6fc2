#include "app/core/general/json_lookup.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace zelmo::core {
namespace {

using Json = nlohmann::ordered_json;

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
    for (const Json& from : {map, Json::array({1}), Json("a"), Json()}) {
        EXPECT_TRUE(json_member_or_null(from, "c").is_null()) << from.dump();
        EXPECT_EQ(json_member(from, "c"), nullptr) << from.dump();
    }
    EXPECT_TRUE(json_member_or_null(map, "b").is_null());
    EXPECT_NE(json_member(map, "b"), nullptr);
}

}  // namespace
}  // namespace zelmo::core
