// ZELMO_TIME_ZONE: the business zone of both editions, and its defaults.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/core/platform/runtime.h"
#include "app/core/platform/settings.h"
#include "app/core/values/time_text.h"
#include "app/core/values/time_zone.h"
#include "support/business_zone.h"
#include "support/settings_from.h"
#include "support/temp_dir.h"

namespace zelmo::testing {
namespace {

using namespace std::chrono;

// A filled ZELMO_TIME_ZONE wins in both modes, with the spaces around it cut off. Without one, web
// takes Europe/Zurich whatever TZ says, and desktop takes the name in TZ, less a leading colon.
TEST(TimeZoneSetting, ChosenOrByEdition) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        // The expected name; it is empty where no name could be settled, as for the desktop rule
        // CET-1CEST.
        std::string zone;
    };
    for (const Case& c : {
             Case{"web without a setting", {{"ZELMO_MODE", "web"}}, "Europe/Zurich"},
             // The process's TZ is the machine's, not the business's, in the web edition.
             Case{"web, TZ elsewhere",
                  {{"ZELMO_MODE", "web"}, {"TZ", "America/New_York"}},
                  "Europe/Zurich"},
             Case{"web, set",
                  {{"ZELMO_MODE", "web"}, {"ZELMO_TIME_ZONE", "Europe/Berlin"}},
                  "Europe/Berlin"},
             Case{"web, set with spaces",
                  {{"ZELMO_MODE", "web"}, {"ZELMO_TIME_ZONE", " Asia/Tokyo "}},
                  "Asia/Tokyo"},
             Case{"web, set empty",
                  {{"ZELMO_MODE", "web"}, {"ZELMO_TIME_ZONE", ""}},
                  "Europe/Zurich"},
             Case{"desktop, the machine's TZ",
                  {{"ZELMO_MODE", "desktop"}, {"TZ", "America/New_York"}},
                  "America/New_York"},
             Case{"desktop, TZ with a colon",
                  {{"ZELMO_MODE", "desktop"}, {"TZ", ":Europe/Vienna"}},
                  "Europe/Vienna"},
             // A TZ rule without a name in the database: the machine's clock.
             Case{"desktop, TZ a rule", {{"ZELMO_MODE", "desktop"}, {"TZ", "CET-1CEST"}}, ""},
             Case{"desktop, set over TZ",
                  {{"ZELMO_MODE", "desktop"},
                   {"TZ", "America/New_York"},
                   {"ZELMO_TIME_ZONE", "Europe/Zurich"}},
                  "Europe/Zurich"},
         }) {
        EXPECT_EQ(settings_from(c.env).time_zone, c.zone) << c.name;
    }
}

// Five texts in two modes make ten starts, and each must throw. A path is refused even where it
// would lead to a zone's own file, because only a database name counts.
TEST(TimeZoneSetting, AnUnknownZoneStopsTheStartInGerman) {
    for (const char* mode : {"web", "desktop"}) {
        for (const char* zone : {"Europe/Zuerich", "MEZ", "Europe/../../etc/passwd", "UTC+1",
                                 "/usr/share/zoneinfo/UTC"}) {
            try {
                settings_from({{"ZELMO_MODE", mode}, {"ZELMO_TIME_ZONE", zone}});
                // Reached only if settings_from returned; without this line an accepted zone would
                // pass unnoticed, since the other check sits in the catch block.
                ADD_FAILURE() << mode << ": " << zone << " was taken";
            } catch (const core::SettingsError& error) {
                EXPECT_EQ(std::string(error.what()),
                          std::string("ZELMO_TIME_ZONE: Die Zeitzone '") + zone +
                              "' ist unbekannt. Erwartet wird ein Name der Zeitzonendatenbank "
                              "wie Europe/Zurich.");
            }
        }
    }
}

TEST(TimeZoneSetting, InstalledItDatesAndNumbersEverything) {
    // It needs a variable: a nameless temporary would already be destroyed at the end of this
    // line, not at the end of the test.
    const BusinessZone saved("UTC");
    // Sums on sys_days are in UTC. Zurich is one hour ahead in winter, so 23:30 on 31 December
    // becomes 00:30 on 1 January, and day, month and year all change.
    const auto night = sys_days{2027y / 12 / 31} + 23h + 30min;  // 00:30 in Zürich
    core::install_business_time_zone(settings_from({{"ZELMO_MODE", "web"}}));
    EXPECT_EQ(core::local_today(night), 2028y / 1 / 1);
    EXPECT_EQ(core::german_local_date_time_text(night), "01.01.2028 00:30");
    // A second install replaces the first, so the same instant falls back to 31 December.
    core::install_business_time_zone(
        settings_from({{"ZELMO_MODE", "web"}, {"ZELMO_TIME_ZONE", "UTC"}}));
    EXPECT_EQ(core::local_today(night), 2027y / 12 / 31);
}

TEST(TimeZoneSetting, TheMachinesZoneByItsLink) {
    TempDir dir("zelmo-localtime");
    const auto link = dir.path() / "localtime";
    const core::FixedEnvironment no_tz;
    EXPECT_FALSE(core::machine_time_zone_name(no_tz, link));  // no link at all
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Zurich", link);
    EXPECT_EQ(core::machine_time_zone_name(no_tz, link), "Europe/Zurich");
    // create_symlink throws if the path already exists, so the old link has to go first.
    std::filesystem::remove(link);
    // A relative target, and a name of three parts: everything after zoneinfo/ belongs to the
    // name, not just the last two parts.
    std::filesystem::create_symlink("../usr/share/zoneinfo/America/Argentina/Cordoba", link);
    EXPECT_EQ(core::machine_time_zone_name(no_tz, link), "America/Argentina/Cordoba");
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/etc/somewhere", link);
    EXPECT_FALSE(core::machine_time_zone_name(no_tz, link));
    // The link still points to /etc/somewhere, which gives no name, so this one can only come from
    // TZ.
    EXPECT_EQ(core::machine_time_zone_name(core::FixedEnvironment{{"TZ", "Asia/Tokyo"}}, link),
              "Asia/Tokyo");
    EXPECT_FALSE(core::machine_time_zone_name(core::FixedEnvironment{{"TZ", ""}}, link));
}

}  // namespace
}  // namespace zelmo::testing
