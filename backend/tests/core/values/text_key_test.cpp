/*
 * Checks the forms in which texts are compared: match_key folds case, sharp s, decomposed accents
 * and white space but keeps the accents, while normalize_search_key drops those too. Further tests
 * follow composition into JSON values and form fields, and the folding into list searches. The
 * last one checks that cutting a text never leaves part of a character behind.
 */
#include "app/core/values/text/text_key.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/values/text/search_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/form_data.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::core {
namespace {

// "ü" as macOS pastes it: "u" and the combining diaeresis.
const std::string U_DECOMPOSED = "u\xCC\x88";

TEST(TextKey, SpellingsOfOneNameGiveOneKey) {
    struct Case {
        std::vector<std::string> spellings;
        std::string key;
    };
    // The no-break space and the "1" after it are separate literals because a hex escape takes in
    // every hex digit that follows.
    const std::vector<Case> cases = {
        {{"Müller AG", "M" + U_DECOMPOSED + "ller AG", "MÜLLER AG", "  müller   ag ",
          "MU\xCC\x88LLER\tAG"},
         "müller ag"},
        {{"Straße", "STRASSE", "strasse", "Strasse", "STRAẞE"}, "strasse"},
        {{"Bahnhofstraße 1", "BAHNHOFSTRASSE 1",
          "Bahnhofstrasse\xC2\xA0"
          "1"},
         "bahnhofstrasse 1"},
        {{"Zürich", "Zu\xCC\x88rich", "ZÜRICH", "ZU\xCC\x88RICH"}, "zürich"},
        {{"Crème", "Cre\xCC\x80me", "CRÈME"}, "crème"},
        {{"   ", "", "\t\r\n"}, ""},
    };
    for (const auto& c : cases) {
        for (const auto& spelling : c.spellings) {
            EXPECT_EQ(match_key(spelling), c.key) << spelling;
            // The search key of the catalogue is made from the same fold.
            EXPECT_EQ(normalize_search_key(spelling), normalize_search_key(c.spellings.front()))
                << spelling;
        }
    }
    // Accents still count for the match key, unlike for the search key.
    EXPECT_NE(match_key("Müller"), match_key("Muller"));
    EXPECT_EQ(normalize_search_key("Müller"), normalize_search_key("Muller"));
    // Case folding keeps white space as it stands; the blank rule is the match key's.
    EXPECT_EQ(fold_case(" A  B "), " a  b ");
    // Folding composes as well: "u" and its combining mark come out as one "ü".
    EXPECT_EQ(fold_case("Zu\xCC\x88rich"), "zürich");
}

TEST(TextKey, NfcComposesTextsAndEveryStringOfAJsonValue) {
    EXPECT_EQ(to_nfc("Mu\xCC\x88ller"), "Müller");
    EXPECT_EQ(to_nfc("Müller"), "Müller");
    EXPECT_EQ(to_nfc("plain ascii"), "plain ascii");
    EXPECT_EQ(to_nfc("a\xC3"), "a\xEF\xBF\xBD");  // a broken byte stays visible
    // Decomposed text sits in an object key, in an array and in a nested object, so the walk has
    // to reach keys as well as values and leave 1 and null alone.
    const nlohmann::ordered_json value = {
        {"Zu\xCC\x88rich", {"Mu\xCC\x88ller", 1, nullptr, {{"k", "Bu\xCC\x88ro"}}}}};
    EXPECT_EQ(to_nfc_json(value),
              nlohmann::ordered_json({{"Zürich", {"Müller", 1, nullptr, {{"k", "Büro"}}}}}));
    const nlohmann::ordered_json plain = {{"a", {"b", 2.5}}};
    EXPECT_EQ(to_nfc_json(plain), plain);
}

TEST(TextKey, FormFieldsArriveComposedExceptPasswords) {
    // %CC%88 is the combining diaeresis, so both fields hold the same bytes once decoded and only
    // the field name makes the difference.
    FormData form = parse_urlencoded("customer=Mu%CC%88ller&password=Mu%CC%88ller&empty=");
    form.add("street",
             "Bahnhofstra\xC3\x9F"
             "e");
    EXPECT_EQ(form.get("customer"), "Müller");
    EXPECT_EQ(form.get("password"), "Mu\xCC\x88ller");
    EXPECT_EQ(form.get("empty"), "");
    EXPECT_EQ(form.get("street"), "Bahnhofstraße");
}

TEST(TextKey, ListSearchesFindEverySpelling) {
    // The stored value is itself decomposed and has a sharp s, so folding the query alone would
    // not be enough.
    const std::optional<std::string> value = "Bahnhofstraße 1, Zu\xCC\x88rich";
    for (const char* query : {"STRASSE", "strasse 1", "Zürich", "ZU\xCC\x88RICH", " straße  1 "})
        EXPECT_TRUE(text_matches(std::string(query), {value})) << query;
    // Accents count here, as they do for match_key.
    EXPECT_FALSE(text_matches(std::string("Zurich"), {value}));
    EXPECT_TRUE(text_matches(std::string(""), {value}));
}

TEST(TextKey, CutsNeverSplitACharacter) {
    // 2-, 3- and 4-byte characters, each put at every place around the cap.
    for (const std::string ch : {"ä", "€", "\xF0\x9F\x98\x80"}) {
        for (std::size_t pad = 0; pad < 4; ++pad) {
            const std::string text = std::string(pad, 'x') + ch + ch + ch;
            // Runs one past the end, to cover a cap larger than the text.
            for (std::size_t cap = 0; cap <= text.size() + 1; ++cap) {
                SCOPED_TRACE(ch + " pad " + std::to_string(pad) + " cap " + std::to_string(cap));
                const auto bytes = utf8_truncate_bytes(text, cap);
                EXPECT_TRUE(is_valid_utf8(bytes));
                EXPECT_LE(bytes.size(), cap);
                // The cut may not drop more than it must. For "€" with pad 1 and cap 5, 4 bytes
                // stay, and 4 + 3 is more than 5.
                EXPECT_GT(bytes.size() + ch.size(), std::min(cap, text.size()));
                const auto characters = utf8_truncate(text, cap);
                EXPECT_TRUE(is_valid_utf8(characters));
                // Here the cap counts characters, and the text has pad + 3 of them.
                EXPECT_EQ(utf8_length(characters), std::min(cap, pad + 3));
            }
        }
    }
}

}  // namespace
}  // namespace zelmo::core
