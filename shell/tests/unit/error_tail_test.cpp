/*
 * Checks that ErrorTail returns the last lines of a text independently of how it was cut up, and
 * that its result is valid UTF-8. The first test builds the text and the expected tail side by
 * side, then feeds the same text in pieces of several sizes; the second uses broken bytes and an
 * unfinished line.
 */
#include "core/error_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmo::shell {
namespace {

// However the pipe cuts the text into reads, the tail is its last lines.
TEST(ErrorTail, KeepsTheLastLinesWhateverThePiecesTheyCameIn) {
    for (const int lines : {0, 1, 11, 12, 13, 40, 5000}) {
        std::string text;
        std::vector<std::string> expected_lines;
        for (int i = 0; i < lines; ++i) {
            const std::string line = "Meldung " + std::to_string(i) + " äöü";
            // Both line endings occur in the input, while the expected tail is joined with a plain
            // "\n".
            text += line + (i % 3 == 0 ? "\r\n" : "\n");
            if (i % 7 == 0) text += "   \n";  // blank lines count for nothing
            expected_lines.push_back(line);
        }
        std::string expected;
        const std::size_t first =
            expected_lines.size() > ERROR_TAIL_LINES ? expected_lines.size() - ERROR_TAIL_LINES : 0;
        for (std::size_t i = first; i < expected_lines.size(); ++i)
            expected += (i > first ? "\n" : "") + expected_lines[i];
        // Pieces of one byte split the two-byte umlauts as well as each "\r\n" pair.
        for (const std::size_t piece : {1u, 3u, 64u, 4096u, 65536u}) {
            ErrorTail tail;
            for (std::size_t at = 0; at < text.size(); at += piece)
                tail.add(std::string_view(text).substr(at, piece));
            EXPECT_EQ(tail.last_lines(), expected) << lines << " lines in pieces of " << piece;
            EXPECT_FALSE(tail.closed());
            tail.close();
            EXPECT_TRUE(tail.closed());
        }
    }
}

TEST(ErrorTail, IsValidUtf8AndWithoutALastLineEnd) {
    ErrorTail tail;
    tail.add("kaputt \xff\xfe\n");
    tail.add("ohne Ende");
    // Each invalid byte becomes its own U+FFFD, the three bytes ef bf bd.
    EXPECT_EQ(tail.last_lines(), "kaputt \xef\xbf\xbd\xef\xbf\xbd\nohne Ende");
}

}  // namespace
}  // namespace zelmo::shell
