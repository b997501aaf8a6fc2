#include "app/core/values/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zelmo::core {
namespace {

using namespace std::chrono;

// The C library's reading of the zone, as the oracle: TZ set for the call and given back.
class LibraryClock {
  public:
    LibraryClock() {
        if (const char* zone = std::getenv("TZ")) saved_ = zone;
    }
    ~LibraryClock() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    LibraryClock(const LibraryClock&) = delete;
    LibraryClock& operator=(const LibraryClock&) = delete;
    static long offset(const std::string& zone, sys_seconds time) {
        ::setenv("TZ", (":" + zone).c_str(), 1);
        ::tzset();
        const std::time_t when = time.time_since_epoch().count();
        std::tm parts{};
        ::localtime_r(&when, &parts);
        return parts.tm_gmtoff;
    }

  private:
    std::optional<std::string> saved_;
};

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Zones of every shape: northern and southern daylight-saving time, none, half and
// three-quarter hours, a negative daylight-saving time, a whole day's jump, a footer
// without daylight-saving time.
const char* const ZONES[] = {"Europe/Zurich",    "America/New_York",  "Australia/Sydney",
                             "Asia/Kolkata",     "America/St_Johns",  "Asia/Kathmandu",
                             "Europe/Dublin",    "Pacific/Apia",      "Pacific/Kiritimati",
                             "America/Santiago", "Africa/Casablanca", "UTC"};

TEST(TimeZone, OffsetsAgreeWithTheSystemsReadingFrom1900To2100) {
    LibraryClock library;
    // Every 97 hours and 13 minutes, so the moments fall on every hour of the day and on
    // every weekday, around every change of the years tried.
    const seconds step = 97h + 13min;
    for (const char* name : ZONES) {
        const auto zone = TimeZone::load(name);
        ASSERT_TRUE(zone) << name;
        EXPECT_EQ(zone->name(), name);
        int differences = 0;
        for (sys_seconds t = sys_days{1900y / 1 / 1}; t < sys_days{2100y / 1 / 1}; t += step) {
            const long expected = LibraryClock::offset(name, t);
            if (zone->offset_at(t).count() != expected && ++differences <= 3)
                ADD_FAILURE() << name << " at " << t.time_since_epoch().count() << ": "
                              << zone->offset_at(t).count() << " instead of " << expected;
        }
        EXPECT_EQ(differences, 0) << name;
    }
}

TEST(TimeZone, ZurichAroundItsChangesAndFarAhead) {
    const auto zurich = TimeZone::load("Europe/Zurich");
    ASSERT_TRUE(zurich);
    struct Case {
        sys_seconds utc;
        long offset_hours;
    };
    for (const Case& c : {
             Case{sys_days{2027y / 3 / 28} + 59min + 59s, 1},
             Case{sys_days{2027y / 3 / 28} + 1h, 2},
             Case{sys_days{2027y / 10 / 31} + 59min + 59s, 2},
             Case{sys_days{2027y / 10 / 31} + 1h, 1},
             Case{sys_days{2028y / 1 / 1}, 1},
             Case{sys_days{2031y / 7 / 1}, 2},
             // Beyond the file's transitions: the footer's rule.
             Case{sys_days{2090y / 3 / 26} + 1h, 2},
             Case{sys_days{2090y / 3 / 26} + 59min, 1},
             Case{sys_days{2250y / 8 / 1}, 2},
             Case{sys_days{2250y / 12 / 1}, 1},
         }) {
        EXPECT_EQ(zurich->offset_at(c.utc), hours(c.offset_hours))
            << c.utc.time_since_epoch().count();
    }
    EXPECT_EQ(zurich->local_time(sys_days{2026y / 12 / 31} + 23h + 30min),
              local_days{2027y / 1 / 1} + 30min);
}

TEST(TimeZone, OnlyZonesOfTheDatabaseAreRead) {
    for (const char* name :
         {"", "Mars/Olympus_Mons", "Europe/Zürich", "europe zurich", "../../etc/passwd",
          "/etc/localtime", "Europe/../Europe/Zurich", "Europe//Zurich", "Europe/", "Europe",
          "./UTC", "zone1970.tab", "-UTC", "Europe/Zurich\n", "Europe/Zurich/"}) {
        EXPECT_FALSE(TimeZone::load(name)) << name;
    }
    for (const char* name : {"Europe/Zurich", "Etc/GMT+5", "America/Argentina/Buenos_Aires"})
        EXPECT_TRUE(TimeZone::load(name)) << name;
}

TEST(TimeZone, ACutOrSpoiltFileIsNoZone) {
    const std::string bytes = file_text("/usr/share/zoneinfo/Europe/Zurich");
    ASSERT_GT(bytes.size(), 100u);
    ASSERT_TRUE(TimeZone::from_tzif("Europe/Zurich", bytes));
    for (std::size_t size = 0; size < bytes.size(); ++size)
        EXPECT_FALSE(TimeZone::from_tzif("cut", bytes.substr(0, size))) << size;
    std::string other_magic = bytes;
    other_magic[0] = 'X';
    EXPECT_FALSE(TimeZone::from_tzif("spoilt", other_magic));
    // A footer rule that cannot be read.
    const auto footer = bytes.rfind('\n', bytes.size() - 2);
    ASSERT_NE(footer, std::string::npos);
    EXPECT_FALSE(TimeZone::from_tzif("spoilt", bytes.substr(0, footer + 1) + "CET-1CEST,M3\n"));
}

TEST(TimeZone, TheFootersRuleAloneServesEveryYear) {
    // A file of no transitions at all, only the rule, reads as the full file does.
    const std::string full = file_text("/usr/share/zoneinfo/Europe/Zurich");
    const auto footer_at = full.rfind('\n', full.size() - 2);
    const std::string footer = full.substr(footer_at);  // "\nCET-1CEST,...\n"
    std::string header(44, '\0');
    header.replace(0, 5, "TZif2");
    // One time type of UTC+1, one abbreviation byte: typecnt 1, charcnt 1.
    header[36 + 3] = 1;
    header[40 + 3] = 1;
    const std::string type{'\0', '\0', '\x0e', '\x10', '\0', '\0', '\0'};  // 3600 s, abbr "\0"
    const std::string rule_only = header + type + header + type + footer;
    const auto rule_zone = TimeZone::from_tzif("rule", rule_only);
    const auto zurich = TimeZone::load("Europe/Zurich");
    ASSERT_TRUE(rule_zone && zurich);
    for (sys_seconds t = sys_days{2000y / 1 / 1}; t < sys_days{2040y / 1 / 1}; t += 61h + 7min)
        EXPECT_EQ(rule_zone->offset_at(t), zurich->offset_at(t)) << t.time_since_epoch().count();
}

// A version 2 file of one time type (UTC+1) with the given transitions, all of type
// `index`, and the footer rule.
std::string crafted_tzif(const std::string& rule, const std::vector<std::int64_t>& times = {},
                         unsigned char index = 0) {
    auto block = [&](std::size_t width) {
        std::string header(44, '\0');
        header.replace(0, 5, "TZif2");
        header[32 + 3] = static_cast<char>(width == 8 ? times.size() : 0);  // timecnt
        header[36 + 3] = 1;                                                 // typecnt
        header[40 + 3] = 1;                                                 // charcnt
        std::string body;
        if (width == 8) {
            for (std::int64_t time : times)
                for (int shift = 56; shift >= 0; shift -= 8)
                    body += static_cast<char>((static_cast<std::uint64_t>(time) >> shift) & 0xff);
            body.append(times.size(), static_cast<char>(index));
        }
        body += std::string{'\0', '\0', '\x0e', '\x10', '\0', '\0', '\0'};  // 3600 s, "\0"
        return header + body;
    };
    return block(4) + block(8) + "\n" + rule + "\n";
}

TEST(TimeZone, JulianAndZeroBasedDaysOfARuleAgreeWithTheLibraryInLeapYears) {
    // "Jn" never counts 29 February, "n" does: in a leap year J60 is 1 March and 59 is
    // 29 February. Each rule is read from a crafted file and compared with the C library's
    // reading of the same rule, hour by hour around the changes of four years.
    LibraryClock library;
    for (const std::string rule :
         {"XST-1XDT,J60/2,J300/3", "XST-1XDT,59/2,299/3", "XST-1XDT,J59/2,J365/23",
          "XST-1XDT,J300/2,J60/3", "XST-1XDT,J1/0,J366"}) {
        const auto zone = TimeZone::from_tzif("rule", crafted_tzif(rule));
        if (rule.ends_with("J366")) {
            EXPECT_FALSE(zone) << "no day 366 in a Julian rule";
            continue;
        }
        ASSERT_TRUE(zone) << rule;
        ::setenv("TZ", rule.c_str(), 1);
        ::tzset();
        for (int year : {2027, 2028, 2100, 2400}) {
            for (sys_seconds t = sys_days{std::chrono::year{year} / 1 / 1} - 2h;
                 t < sys_days{std::chrono::year{year + 1} / 1 / 1} + 2h; t += 1h) {
                const std::time_t when = t.time_since_epoch().count();
                std::tm parts{};
                ::localtime_r(&when, &parts);
                ASSERT_EQ(zone->offset_at(t).count(), parts.tm_gmtoff) << rule << " at " << when;
            }
        }
    }
}

TEST(TimeZone, ATransitionToATypeTheFileLacksIsNoZone) {
    const std::vector<std::int64_t> times{1'000'000'000};
    ASSERT_TRUE(TimeZone::from_tzif("fits", crafted_tzif("XST-1", times, 0)));
    // typecnt is 1: index 1 would be read past the table of types.
    EXPECT_FALSE(TimeZone::from_tzif("spoilt", crafted_tzif("XST-1", times, 1)));
    EXPECT_FALSE(TimeZone::from_tzif("spoilt", crafted_tzif("XST-1", times, 255)));
}

TEST(TimeZone, TheBusinessZoneIsUtcUntilSetAndFollowsEverySetting) {
    const TimeZone saved = business_time_zone();
    set_business_time_zone(*TimeZone::load("Asia/Kolkata"));
    EXPECT_EQ(business_time_zone().name(), "Asia/Kolkata");
    EXPECT_EQ(business_time_zone().offset_at(sys_days{2027y / 1 / 1}), 5h + 30min);
    set_business_time_zone(TimeZone::utc());
    EXPECT_EQ(business_time_zone().offset_at(sys_days{2027y / 7 / 1}), 0s);
    set_business_time_zone(saved);
}

TEST(TimeZone, TheMachineClockIsTheLibrarysLocalClock) {
    LibraryClock library;
    const auto machine = TimeZone::machine_clock();
    for (const char* rule : {"CET-1CEST,M3.5.0,M10.5.0/3", "UTC0", "<+0530>-5:30"}) {
        ::setenv("TZ", rule, 1);
        ::tzset();
        for (sys_seconds t = sys_days{2026y / 1 / 1}; t < sys_days{2028y / 1 / 1}; t += 241h) {
            const std::time_t when = t.time_since_epoch().count();
            std::tm parts{};
            ::localtime_r(&when, &parts);
            EXPECT_EQ(machine.offset_at(t).count(), parts.tm_gmtoff) << rule;
        }
    }
}

}  // namespace
}  // namespace zelmo::core
