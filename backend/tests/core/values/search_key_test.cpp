/*
 * Pins down the search key: a text folded until case, accents, sharp s, white space and
 * compatibility forms no longer tell two spellings apart. One table runs plain strings through
 * normalize_search_key. The second test hands it JSON values and optionals, which must meet the
 * same fold, and no value gives an empty key.
 */
#include "app/core/values/text/search_key.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelmo::core {
namespace {

TEST(SearchKey, NormalisesCaseAccentsAndWhiteSpace) {
    struct Case {
        std::string text;
        std::string key;
    };
    const Case cases[] = {
        {"Größe", "grosse"},
        {"GROSSE", "grosse"},
        {"grosse", "grosse"},
        {"  Crème Brûlée ", "creme brulee"},
        {"Ångström", "angstrom"},
        {"   ", ""},
        {"", ""},
        {"a\tb\r\n c", "a b c"},
        {"Stahl\xC2\xA0"
         "blech",
         "stahl blech"},                       // NBSP is white space
        {"ﬁ Nr. ²", "fi nr. 2"},               // compatibility forms
        {"ẞ", "ss"},                           // capital sharp s
        {"e\xCC\x81", "e"},                    // decomposed accent
        {"Zürich\xC3", "zurich\xEF\xBF\xBD"},  // a broken byte stays visible
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_search_key(c.text), c.key) << c.text;
}

TEST(SearchKey, NoValueAndOtherValues) {
    using json = nlohmann::ordered_json;
    EXPECT_EQ(normalize_search_key(json(nullptr)), "");
    EXPECT_EQ(normalize_search_key(std::optional<std::string>{}), "");
    EXPECT_EQ(normalize_search_key(std::optional<std::string>{"Äpfel"}), "apfel");
    // A number is keyed by its text form, so 2.5 keeps its point.
    EXPECT_EQ(normalize_search_key(json(12)), "12");
    EXPECT_EQ(normalize_search_key(json(2.5)), "2.5");
    // Differs in type and in case at once.
    EXPECT_EQ(normalize_search_key(std::string("Öl")), normalize_search_key(json("ÖL")));
}

}  // namespace
}  // namespace zelmo::core
