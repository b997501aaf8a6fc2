/*
 * Holds each character test against its full member list over all 256 byte values.
 */
#include "app/core/values/text/char_classes.h"

#include <gtest/gtest.h>

#include <string>

namespace zelmo::core {
namespace {

TEST(CharClasses, EveryByteFallsInTheClassesOfTheCLocale) {
    struct Case {
        std::string members;
        bool (*test)(char);
    };
    const Case cases[] = {
        {"0123456789", is_ascii_digit},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", is_ascii_letter},
        {" \t\n\v\f\r", is_ascii_space},
    };
    for (const Case& c : cases) {
        for (int byte = 0; byte < 256; ++byte) {
            // Where char is signed, bytes from 128 up turn negative here; they must still be
            // answered, and as non-members.
            const char ch = static_cast<char>(byte);
            EXPECT_EQ(c.test(ch), c.members.find(ch) != std::string::npos)
                << "byte " << byte << " of class " << c.members;
        }
    }
}

}  // namespace
}  // namespace zelmo::core
