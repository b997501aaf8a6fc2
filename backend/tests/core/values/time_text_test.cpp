#include "app/core/values/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zelmo::core {
namespace {

using namespace std::chrono;

// 2026-03-01 14:05:09 UTC
const system_clock::time_point MARCH_FIRST{seconds(1772373909)};

TEST(TimeText, UtcIsoTimestampLeavesOutZeroMicroseconds) {
    struct Case {
        system_clock::time_point time;
        const char* text;
    };
    for (const Case& c :
         {Case{MARCH_FIRST, "2026-03-01T14:05:09+00:00"},
          Case{MARCH_FIRST + microseconds(1234), "2026-03-01T14:05:09.001234+00:00"},
          Case{MARCH_FIRST + nanoseconds(999), "2026-03-01T14:05:09+00:00"},
          Case{MARCH_FIRST + microseconds(999999), "2026-03-01T14:05:09.999999+00:00"},
          Case{system_clock::time_point{}, "1970-01-01T00:00:00+00:00"}}) {
        EXPECT_EQ(utc_iso_timestamp(c.time), c.text);
    }
}

TEST(TimeText, GermanDatesAndPatterns) {
    EXPECT_EQ(german_date_text(MARCH_FIRST), "01.03.2026");
    EXPECT_EQ(german_date_text(MARCH_FIRST + hours(10)), "02.03.2026");  // UTC date
    EXPECT_EQ(time_text(MARCH_FIRST, "ZELMO-Backup-%Y-%m-%d-%H%M.zip"),
              "ZELMO-Backup-2026-03-01-1405.zip");
    EXPECT_EQ(time_text(MARCH_FIRST, "%Y-%m-%d %H:%M:%S"), "2026-03-01 14:05:09");
}

TEST(TimeText, LocalDateTimeUsesTheLocalClock) {
    // Read on the local clock as the C library sees it, so the test holds in any zone.
    const std::time_t seconds_since = system_clock::to_time_t(MARCH_FIRST);
    std::tm local{};
    ::localtime_r(&seconds_since, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%d.%m.%Y %H:%M", &local);
    EXPECT_EQ(german_local_date_time_text(MARCH_FIRST), expected);
    EXPECT_EQ(time_text(MARCH_FIRST, "%H:%M", ClockZone::local), std::string(expected).substr(11));
}

}  // namespace
}  // namespace zelmo::core
