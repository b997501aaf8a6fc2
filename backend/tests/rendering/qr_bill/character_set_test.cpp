/*
 * Checks how free text is made fit for the bill: first brought into the allowed characters, then
 * cut to the length of its field. qr_text reports what it had to drop, cut_at_word shortens
 * without breaking a word where it can, and qr_field does both in one call. read_party_address
 * uses such steps on a whole party and tells the owner in notes what was lost. Lengths are counted
 * in characters, not bytes.
 */
#include "app/rendering/qr_bill/character_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/values/text/utf8.h"
#include "app/rendering/qr_bill/address.h"

namespace zelmo::rendering::qr_bill {
namespace {

using ::testing::HasSubstr;

TEST(BillCharacterSet, LongTextsAreCutAtAWord) {
    const std::string name =
        "Genossenschaft f\u00fcr Landwirtschaft \U0001F331 und Gartenbau der Kantone Thurgau und "
        "Z\u00fcrich";
    const PartyAddress a = read_party_address(name, "Feldweg 3\n8500 Frauenfeld");
    EXPECT_EQ(a.name, "Genossenschaft für Landwirtschaft und Gartenbau der Kantone Thurgau");
    EXPECT_EQ(a.missing, "");
    ASSERT_EQ(a.notes.size(), 2u);
    EXPECT_THAT(a.notes[0], HasSubstr("\U0001F331"));
    EXPECT_THAT(a.notes[1], HasSubstr("gekürzt"));
    // A c/o line that does not fit beside the name is named, not squeezed in.
    const PartyAddress care =
        read_party_address("Stiftung für die Förderung des Handwerks im Kanton Zürich",
                           "c/o Treuhand Meier AG\nBahnhofstrasse 1\n8001 Zürich");
    EXPECT_EQ(care.name, "Stiftung für die Förderung des Handwerks im Kanton Zürich");
    ASSERT_EQ(care.notes.size(), 1u);
    EXPECT_THAT(care.notes[0], HasSubstr("«c/o Treuhand Meier AG» fehlt"));

    // A cut also drops a separator left at its end: "Hans Muster, Zürich" at 12 would stop after
    // the comma and gives "Hans Muster".
    const std::tuple<const char*, std::size_t, const char*> cuts[] = {
        {"Hans Muster", 70, "Hans Muster"},
        {"Hans Muster-Meier und Partner", 20, "Hans Muster-Meier"},
        {"Hans Muster, Zürich", 12, "Hans Muster"},
        {"Donaudampfschifffahrt", 10, "Donaudampf"},  // one word: cut where the field ends
        {"ÄÄÄ ÖÖÖ", 5, "ÄÄÄ"},
        {"ab cd", 5, "ab cd"},
        {"ab cd", 4, "ab"},
    };
    for (const auto& [text, max, expected] : cuts)
        EXPECT_EQ(cut_at_word(text, max), expected) << text;
}

TEST(BillCharacterSet, TextsInTheCharacterSet) {
    struct Case {
        const char* text;
        const char* expected;
        const char* lost_letters;
        const char* lost_signs;
    };
    // A letter without a Latin form counts as a lost letter, an emoji or a broken byte as a lost
    // sign; the broken byte is reported as U+FFFD. The first literal is split because the E after
    // \x01 would be read as another hex digit.
    const Case cases[] = {
        {"A\nB\rC\tD\x01"
         "E\x7f",
         "A B C D E", "", ""},
        {"Müller & Söhne – Łódź", "Müller & Söhne - Łódź", "", ""},
        {"„Zum Löwen“ … AG", "\"Zum Löwen\" ... AG", "", ""},
        {"ǍǎŞ€ ẞ", "AaŞ€ SS", "", ""},
        {"ﬁne", "fine", "", ""},
        {"Mu\u0308ller", "Müller", "", ""},
        {"Nguyễn Văn", "Nguyen Văn", "", ""},
        {"Жанна Щукина", "Zhanna Shchukina", "", ""},
        {"Müller 😀 AG", "Müller AG", "", "😀"},
        {"😀 Müller", "Müller", "", "😀"},
        {"日本 AG", "AG", "日本", ""},
        {"\xC3 AG", "AG", "", "\xEF\xBF\xBD"},
        {"Nr.\u00a0\u00a05", "Nr. 5", "", ""},
    };
    for (const Case& c : cases) {
        const QrText t = qr_text(c.text);
        EXPECT_EQ(t.text, c.expected) << c.text;
        EXPECT_EQ(t.lost_letters, c.lost_letters) << c.text;
        EXPECT_EQ(t.lost_signs, c.lost_signs) << c.text;
    }
}

// No cut ends in a blank, and none is longer than its field or other than the
// text's start, over texts of words, blanks and separators at every length.
TEST(BillCharacterSet, CutsNeverEndInABlank) {
    EXPECT_EQ(cut_at_word("-/ abc", 3), "-/");
    const std::vector<std::string> pieces = {"abc", " ", "-", "/", ",", "Zürich", "  ", ";"};
    std::vector<std::string> texts = {""};
    // A round keeps the old texts and adds them again with a piece behind, so the list grows
    // ninefold each time: 1, 9, 81, 729, 6561.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::string> longer;
        for (const std::string& t : texts)
            for (const std::string& p : pieces) longer.push_back(t + p);
        texts.insert(texts.end(), longer.begin(), longer.end());
    }
    for (const std::string& text : texts) {
        const std::size_t length = core::utf8_length(text);
        for (std::size_t max = 1; max <= length + 1; ++max) {
            const std::string cut = cut_at_word(text, max);
            SCOPED_TRACE("«" + text + "» at " + std::to_string(max) + ": «" + cut + "»");
            EXPECT_LE(core::utf8_length(cut), max);
            EXPECT_TRUE(text.starts_with(cut));
            // A text that fits comes back unchanged, even with a blank at its end; the rule
            // against blanks holds for real cuts. qr_field below has no such exception.
            if (length > max) {
                EXPECT_FALSE(cut.ends_with(" "));
            } else {
                EXPECT_EQ(cut, text);
            }
            EXPECT_FALSE(qr_field(text, max).ends_with(" "));
        }
    }
}

}  // namespace
}  // namespace zelmo::rendering::qr_bill
