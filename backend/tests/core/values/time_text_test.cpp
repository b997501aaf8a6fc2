/*
 * Checks how moments become dates and texts: UTC stamps, patterns, the local clock of the business
 * zone, and plain calendar days. The InZone tests keep two zones apart, the process's TZ, changed
 * through use_process_zone, and the business zone, named by a BusinessZone object. Only the second
 * may influence a result, so the same cases are repeated under each entry of PROCESS_ZONES. SetUp
 * must have stored the old TZ before a test changes it, because TearDown restores from that copy.
 */
#include "app/core/values/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/business_zone.h"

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
    // Fractions are cut to whole microseconds, not rounded, so 999 ns leave no trace. What remains
    // is padded to six digits: 1234 microseconds read .001234.
    for (const Case& c :
         {Case{MARCH_FIRST, "2026-03-01T14:05:09+00:00"},
          Case{MARCH_FIRST + microseconds(1234), "2026-03-01T14:05:09.001234+00:00"},
          Case{MARCH_FIRST + nanoseconds(999), "2026-03-01T14:05:09+00:00"},
          Case{MARCH_FIRST + microseconds(999999), "2026-03-01T14:05:09.999999+00:00"},
          Case{system_clock::time_point{}, "1970-01-01T00:00:00+00:00"}}) {
        EXPECT_EQ(utc_iso_timestamp(c.time), c.text);
    }
}

TEST(TimeText, UtcPatterns) {
    // Without a ClockZone argument the pattern is filled in UTC.
    EXPECT_EQ(time_text(MARCH_FIRST, "ZELMO-Backup-%Y-%m-%d-%H%M.zip"),
              "ZELMO-Backup-2026-03-01-1405.zip");
    EXPECT_EQ(time_text(MARCH_FIRST, "%Y-%m-%d %H:%M:%S"), "2026-03-01 14:05:09");
}

// The process's TZ set for one test and given back after it: the shown dates must not
// follow it, whatever it is (unset as in most containers, UTC, the business zone, far off).
class InZone : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // Copied, because the pointer from getenv may not survive the next setenv. With no TZ set,
        // saved_ stays empty and TearDown unsets the variable again.
        if (zone != nullptr) saved_ = zone;
    }
    // GoogleTest runs this after a failed assertion too, so a changed TZ does not leak into later
    // tests.
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // nullptr removes the variable, which is not the same as setting it to an empty text. tzset
    // makes the C library take up the change, since localtime_r need not look at the environment
    // again.
    static void use_process_zone(const char* zone) {
        if (zone == nullptr) {
            ::unsetenv("TZ");
        } else {
            ::setenv("TZ", zone, 1);
        }
        ::tzset();
    }
    // Kiritimati is far ahead of Zurich and New York behind it, so a date wrongly read from the
    // process zone would come out a day late or a day early in some of the cases.
    static constexpr const char* PROCESS_ZONES[] = {nullptr, "UTC", "Europe/Zurich",
                                                    "Pacific/Kiritimati", "America/New_York"};

  private:
    std::optional<std::string> saved_;
};

// A std::string cannot be built from a null pointer, so the unset case gets a name of its own.
std::string process_zone_name(const char* zone) { return zone ? zone : "TZ unset"; }

system_clock::time_point utc(year_month_day day, int hour, int minute, int second = 0) {
    return sys_days{day} + hours(hour) + minutes(minute) + seconds(second);
}

// A moment in UTC, the day it falls on in Zurich, and a note for the failure message.
struct DayCase {
    system_clock::time_point time;
    year_month_day local;
    const char* why;
};

TEST_F(InZone, LocalDateInZurichAcrossMidnightsAndDaylightSaving) {
    // Held across the whole loop, so the business zone stays the same while TZ changes under it.
    const zelmo::testing::BusinessZone zurich("Europe/Zurich");
    for (const char* process_zone : PROCESS_ZONES) {
        use_process_zone(process_zone);
        SCOPED_TRACE(process_zone_name(process_zone));
        // Zurich is one hour ahead of UTC in winter and two in summer, so its day begins at 23:00
        // or 22:00 UTC. On 31 December 22:59:59 still belongs to the old year and 23:00 to the new
        // one, while on 29 March 22:00 already opens the 30th. On 25 October 0:30 and 1:30 UTC
        // both read 02:30 local, once before and once after the change.
        for (const DayCase& c : {
                 DayCase{utc(2026y / 12 / 31, 22, 59, 59), 2026y / 12 / 31, "23:59:59 CET"},
                 DayCase{utc(2026y / 12 / 31, 23, 0), 2027y / 1 / 1, "new year's midnight"},
                 DayCase{utc(2026y / 12 / 31, 23, 30), 2027y / 1 / 1, "00:30 on 1 January"},
                 DayCase{utc(2026y / 3 / 28, 22, 59, 59), 2026y / 3 / 28, "last winter second"},
                 DayCase{utc(2026y / 3 / 28, 23, 0), 2026y / 3 / 29, "midnight before the change"},
                 DayCase{utc(2026y / 3 / 29, 1, 0), 2026y / 3 / 29, "03:00 CEST, just changed"},
                 DayCase{utc(2026y / 3 / 29, 21, 59, 59), 2026y / 3 / 29, "23:59:59 CEST"},
                 DayCase{utc(2026y / 3 / 29, 22, 0), 2026y / 3 / 30, "first summer midnight"},
                 DayCase{utc(2026y / 7 / 15, 21, 59, 59), 2026y / 7 / 15, "summer evening"},
                 DayCase{utc(2026y / 7 / 15, 23, 30), 2026y / 7 / 16, "01:30 on a summer night"},
                 DayCase{utc(2026y / 10 / 24, 22, 0), 2026y / 10 / 25,
                         "midnight before the change"},
                 DayCase{utc(2026y / 10 / 25, 0, 30), 2026y / 10 / 25, "02:30 CEST, before"},
                 DayCase{utc(2026y / 10 / 25, 1, 30), 2026y / 10 / 25, "02:30 CET, after"},
                 DayCase{utc(2026y / 10 / 25, 22, 59, 59), 2026y / 10 / 25, "23:59:59 CET"},
                 DayCase{utc(2026y / 10 / 25, 23, 0), 2026y / 10 / 26, "first winter midnight"},
                 DayCase{utc(2028y / 2 / 28, 23, 15), 2028y / 2 / 29, "leap day"},
             }) {
            EXPECT_EQ(local_date(c.time), c.local) << c.why;
            EXPECT_EQ(local_today(c.time), c.local) << c.why;
            EXPECT_EQ(german_date_text(c.time), german_day_text(c.local)) << c.why;
        }
        EXPECT_EQ(german_date_text(utc(2026y / 12 / 31, 23, 30)), "01.01.2027");
        // The local clock moves the whole reading, not just the hour: 23:30:05 on 31 December
        // becomes 00:30:05 in the next year.
        EXPECT_EQ(time_text(utc(2026y / 12 / 31, 23, 30, 5), "%Y-%m-%d %H:%M:%S", ClockZone::local),
                  "2027-01-01 00:30:05");
        // The stamps that stay UTC keep the UTC day.
        EXPECT_EQ(time_text(utc(2026y / 12 / 31, 23, 30), "%Y-%m-%d"), "2026-12-31");
    }
}

// The backup list shows its times on the local clock of the business zone.
TEST_F(InZone, LocalDateTimeIsReadOnTheBusinessZonesClock) {
    struct Case {
        const char* zone;
        system_clock::time_point time;
        const char* shown;
    };
    for (const char* process_zone : PROCESS_ZONES) {
        use_process_zone(process_zone);
        // The last four rows read one moment, 14:05 UTC, on four clocks: one hour ahead, none,
        // five behind, and five and a half ahead. The July rows pass midnight through the two
        // summer hours.
        for (const Case& c : {
                 Case{"Europe/Zurich", utc(2026y / 12 / 31, 23, 30), "01.01.2027 00:30"},
                 Case{"Europe/Zurich", utc(2027y / 1 / 1, 0, 30), "01.01.2027 01:30"},
                 Case{"Europe/Zurich", utc(2027y / 7 / 15, 22, 30), "16.07.2027 00:30"},
                 Case{"Europe/Zurich", utc(2027y / 7 / 15, 23, 30), "16.07.2027 01:30"},
                 Case{"Europe/Zurich", MARCH_FIRST, "01.03.2026 15:05"},
                 Case{"UTC", MARCH_FIRST, "01.03.2026 14:05"},
                 Case{"America/New_York", MARCH_FIRST, "01.03.2026 09:05"},
                 Case{"Asia/Kolkata", MARCH_FIRST, "01.03.2026 19:35"},
             }) {
            const zelmo::testing::BusinessZone zone(c.zone);
            SCOPED_TRACE(process_zone_name(process_zone) + ", " + c.zone);
            EXPECT_EQ(german_local_date_time_text(c.time), c.shown);
            // The ready-made text and the spelled-out pattern must agree.
            EXPECT_EQ(time_text(c.time, "%d.%m.%Y %H:%M", ClockZone::local), c.shown);
        }
    }
}

TEST_F(InZone, LocalDateFollowsTheBusinessZoneNotTheProcess) {
    // 22:00 on 31 December in New York, five hours behind.
    const auto moment = utc(2027y / 1 / 1, 3, 0);
    for (const char* process_zone : PROCESS_ZONES) {
        use_process_zone(process_zone);
        SCOPED_TRACE(process_zone_name(process_zone));
        {
            // The braces end each zone's life before the next one is made.
            const zelmo::testing::BusinessZone zone("America/New_York");
            EXPECT_EQ(local_date(moment), 2026y / 12 / 31);
        }
        {
            const zelmo::testing::BusinessZone zone("UTC");
            EXPECT_EQ(local_date(moment), 2027y / 1 / 1);
        }
        {
            const zelmo::testing::BusinessZone zone("Pacific/Kiritimati");  // UTC+14
            // 10:00 plus 14 hours is exactly midnight, the first moment of the new day.
            EXPECT_EQ(local_date(utc(2026y / 12 / 31, 10, 0)), 2027y / 1 / 1);
        }
    }
}

TEST(TimeText, CalendarDaysAndTheirTexts) {
    struct Case {
        year_month_day from;
        long long count;
        year_month_day to;
    };
    // Days are counted on the calendar, not in steps of 24 hours, so the spring change of 2026
    // costs nothing: 28 March plus 2 is 30 March. A negative count goes back, from 1 March 2027 to
    // 28 February.
    for (const Case& c :
         {Case{2027y / 1 / 1, 30, 2027y / 1 / 31}, Case{2026y / 12 / 2, 30, 2027y / 1 / 1},
          Case{2026y / 3 / 28, 1, 2026y / 3 / 29}, Case{2026y / 3 / 28, 2, 2026y / 3 / 30},
          Case{2026y / 10 / 24, 2, 2026y / 10 / 26}, Case{2028y / 2 / 28, 1, 2028y / 2 / 29},
          Case{2027y / 3 / 1, -1, 2027y / 2 / 28}, Case{2027y / 1 / 1, 0, 2027y / 1 / 1}}) {
        EXPECT_EQ(days_after(c.from, c.count), c.to) << iso_day_text(c.from) << " + " << c.count;
    }
    // So many days lead far beyond the years a year_month_day can hold. The test asks only for a
    // valid date, not for a particular one.
    EXPECT_TRUE(days_after(2027y / 1 / 1, 1'000'000'000'000LL).ok());
    EXPECT_EQ(german_day_text(2027y / 1 / 5), "05.01.2027");
    EXPECT_EQ(iso_day_text(2027y / 1 / 5), "2027-01-05");
    // The year is padded to four digits.
    EXPECT_EQ(iso_day_text(999y / 12 / 31), "0999-12-31");
}

}  // namespace
}  // namespace zelmo::core
