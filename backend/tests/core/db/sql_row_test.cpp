// Cell values become text and numbers without the process locale.
#include <clocale>

#include <gtest/gtest.h>

#include "app/core/db/engine.h"

using namespace zelmo::core;

namespace {

// Each case names one stored value and its three readings; nullopt stands for a reading that
// yields nothing instead of throwing. A text counts as a number only as a whole, so "12abc" gives
// no 12, while the double 0.1 is cut to the integer 0.
TEST(SqlRowValues, NumbersAndTextsConvertTheSameWhateverTheLocale) {
    struct Case {
        SqlValue value;
        std::optional<std::string> text;
        std::optional<double> number;
        std::optional<std::int64_t> integer;
    } cases[] = {
        {34.0, "34.0", 34.0, 34},
        {0.1, "0.1", 0.1, 0},
        {std::int64_t{-12}, "-12", -12.0, -12},
        {std::string("1.5"), "1.5", 1.5, std::nullopt},
        {std::string("1,5"), "1,5", std::nullopt, std::nullopt},
        {std::string("12abc"), "12abc", std::nullopt, std::nullopt},
        {std::string("42"), "42", 42.0, 42},
        {std::monostate{}, std::nullopt, std::nullopt, std::nullopt},
    };
    // A locale with a decimal comma, where one is installed, must change nothing.
    const char* before = std::setlocale(LC_ALL, nullptr);
    // Copied, since the next setlocale call may overwrite the text this pointer refers to.
    const std::string saved = before ? before : "C";
    for (const char* name : {"C", "de_CH.UTF-8", "de_DE.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        for (const auto& c : cases) {
            SqlRow row{{c.value}};
            SCOPED_TRACE(std::string(name) + " " + c.text.value_or("<null>"));
            EXPECT_EQ(row.text(0), c.text);
            EXPECT_EQ(row.number(0), c.number);
            EXPECT_EQ(row.integer(0), c.integer);
        }
    }
    // The locale belongs to the whole process, so later tests would run under the last one set.
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
