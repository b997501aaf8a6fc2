/*
 * Checks the decoding of URL-encoded form bodies and its counterpart, url_encode, on plain strings
 * without a server.
 */
#include "app/core/web/form_data.h"

#include <gtest/gtest.h>

using zelmo::core::parse_urlencoded;

TEST(FormData, KeepsOrderAndTellsMissingFromEmpty) {
    // Five fields result, since "c" without an equals sign counts as a field with an empty value.
    // For the repeated "b", get returns the last value and get_all both in order.
    auto form = parse_urlencoded("b=2&a=&c&b=3&name=J%C3%BCrg+M%C3%BCller");
    ASSERT_EQ(form.size(), 5u);
    EXPECT_EQ(form.fields()[0].name, "b");
    EXPECT_EQ(form.fields()[1].name, "a");
    EXPECT_EQ(form.get("b"), "3");
    EXPECT_EQ(form.get_all("b"), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(form.get("a"), "");
    EXPECT_EQ(form.get("c"), "");
    EXPECT_FALSE(form.get("missing").has_value());
    EXPECT_EQ(form.get("name"), "Jürg Müller");
}

TEST(FormData, BrokenPercentSequencesStayAsTyped) {
    auto form = parse_urlencoded("x=100%&y=%zz&z=%4");
    EXPECT_EQ(form.get("x"), "100%");
    EXPECT_EQ(form.get("y"), "%zz");
    EXPECT_EQ(form.get("z"), "%4");
    EXPECT_TRUE(parse_urlencoded("").empty());
    EXPECT_EQ(zelmo::core::url_encode("/a b?c=ä"), "%2Fa%20b%3Fc%3D%C3%A4");
    // With the second argument true a blank becomes "+", so a literal plus has to be written as
    // %2B.
    EXPECT_EQ(zelmo::core::url_encode("/a b+c", true), "%2Fa+b%2Bc");
}
