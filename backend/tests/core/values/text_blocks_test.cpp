#include "app/core/values/text_blocks.h"

#include <gtest/gtest.h>

#include <string>

using namespace zelmo::core;

TEST(TextBlocks, GivesBackWhatWasWrittenAcrossBlockEnds) {
    // Pieces shorter and longer than a block (64 KiB here) and ending on a block's end,
    // characters added one by one among them.
    TextBlocks blocks(64 * 1024);
    std::string expected;
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{2}, std::size_t{70000},
          std::size_t{300000}, std::size_t{65536}, std::size_t{5}, std::size_t{600000}}) {
        std::string piece;
        for (std::size_t i = 0; i < length; ++i)
            piece += static_cast<char>('a' + (expected.size() + i) % 26);
        blocks += piece;
        expected += piece;
        blocks += '\n';
        expected += '\n';
        EXPECT_EQ(blocks.size(), expected.size());
    }
    const std::string text = std::move(blocks).take();
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.capacity(), expected.size());
}

TEST(TextBlocks, EmptyIsEmpty) {
    TextBlocks blocks;
    EXPECT_EQ(blocks.size(), 0u);
    EXPECT_EQ(std::move(blocks).take(), "");
}
