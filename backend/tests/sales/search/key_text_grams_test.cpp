#include "app/sales/search/key_text_matches.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The trigram index finds exactly the records the plain look through the key text finds,
// in the same order, for generated keys and queries.
namespace zelmo::sales::testing {
namespace {

struct KeyText {
    std::string text;
    std::vector<std::size_t> starts{0};
};

// Records of a few values of blank-separated tokens from a small alphabet with letters of
// one to four bytes, so that queries meet often, across tokens and inside letters.
KeyText generated_keys(std::mt19937& random, std::size_t records) {
    static const std::vector<std::string> letters = {"a", "b", "e", "k", "n", "u", "d", "1", "7",
                                                     "@", ".", "-", "ü", "ß", "é", "€", "𝄞", "😀"};
    std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
    std::uniform_int_distribution<int> length(0, 6), tokens(0, 3), values(1, 4);
    KeyText keys;
    for (std::size_t r = 0; r < records; ++r) {
        const int value_count = values(random);
        for (int v = 0; v < value_count; ++v) {
            const int token_count = tokens(random);
            for (int t = 0; t < token_count; ++t) {
                if (t > 0) keys.text += ' ';
                const int n = length(random);
                for (int i = 0; i < n; ++i) keys.text += letters[letter(random)];
            }
            keys.text += '\0';
        }
        keys.starts.push_back(keys.text.size());
    }
    return keys;
}

std::vector<std::size_t> plain(const KeyText& keys, const std::string& needle) {
    std::vector<std::size_t> found;
    for_each_record_holding(keys.text, keys.starts, needle,
                            [&](std::size_t i) { found.push_back(i); });
    return found;
}

std::vector<std::size_t> indexed(const KeyTextGrams& grams, const KeyText& keys,
                                 const std::string& needle) {
    std::vector<std::size_t> found;
    grams.for_each_record_holding(keys.text, keys.starts, needle,
                                  [&](std::size_t i) { found.push_back(i); });
    return found;
}

TEST(KeyTextGrams, TheIndexFindsWhatThePlainLookFinds) {
    std::mt19937 random(20261218);
    for (const std::size_t records : {0, 1, 3, 40, 700}) {
        const KeyText keys = generated_keys(random, records);
        const KeyTextGrams grams(keys.text, keys.starts);
        std::vector<std::string> needles = {"a",   "ü",        "\xc3", "ak",      "a b", " ",
                                            "𝄞",   "\x9d\x84", "😀😀",   "kund",    "zzz", "€-",
                                            "1 7", "@.",       "ße",   "\xf0\x9f"};
        // Pieces of the text of one to twelve bytes at random places: within tokens,
        // across blanks, inside letters of several bytes; never across two values.
        std::uniform_int_distribution<std::size_t> piece(1, 12);
        for (int i = 0; i < 400 && !keys.text.empty(); ++i) {
            std::uniform_int_distribution<std::size_t> at(0, keys.text.size() - 1);
            std::string needle = keys.text.substr(at(random), piece(random));
            needle = needle.substr(0, needle.find('\0'));
            if (!needle.empty()) needles.push_back(needle);
        }
        for (const auto& needle : needles)
            EXPECT_EQ(indexed(grams, keys, needle), plain(keys, needle))
                << records << " records, needle of " << needle.size() << " bytes: " << needle;
    }
}

}  // namespace
}  // namespace zelmo::sales::testing
