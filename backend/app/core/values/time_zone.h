#pragma once

// A time zone of the system's tz database (the TZif files below /usr/share/zoneinfo), read
// by this module itself: the C library's local clock is one per process and follows TZ, so
// it cannot hold a zone chosen by a setting. A zone is its transitions plus the rule in the
// file's footer for the years after the last of them.
//
// The business zone is the one zone every date a user sees or a document prints is read
// in, set once at start from ZELMO_TIME_ZONE (UTC until then). Zones once set stay alive
// for the life of the process, so a reader never holds a zone that goes away.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo::core {

inline constexpr std::string_view ZONEINFO_DIR = "/usr/share/zoneinfo";

class TimeZone {
  public:
    // The zone of that name in the tz database, or none for a name that is not a zone
    // there (only letters, digits, "_", "-", "+" and "/"-separated parts; no "..").
    static std::optional<TimeZone> load(std::string_view name,
                                        const std::filesystem::path& zoneinfo = ZONEINFO_DIR);
    // The zone of a TZif file's bytes, or none when they are not one.
    static std::optional<TimeZone> from_tzif(std::string name, std::string_view bytes);
    static TimeZone utc();
    // The machine's own clock as the C library reads it (its TZ, else /etc/localtime):
    // the desktop edition's zone where the machine's zone has no name in the database.
    static TimeZone machine_clock();

    const std::string& name() const { return name_; }
    // Local time minus UTC at that moment.
    std::chrono::seconds offset_at(std::chrono::sys_seconds time) const;
    // The moment on this zone's clock: UTC plus the offset then.
    std::chrono::local_seconds local_time(std::chrono::sys_seconds time) const;

    // A day of the footer's rule: "Jn" (1-365, no 29 February), "n" (0-365) or "Mm.w.d"
    // (weekday d of week w, 5 the last, of month m), with the local time of the change.
    struct RuleDay {
        char kind = 'M';  // 'J', 'N' or 'M'
        int month = 0, week = 0, day = 0;
        std::int32_t at = 7200;
    };
    // The footer: standard time, and daylight-saving time between its two days.
    struct Rule {
        std::int32_t standard = 0;
        std::optional<std::int32_t> daylight;
        RuleDay start, end;
    };

  private:
    TimeZone() = default;
    std::int32_t rule_offset(std::int64_t time) const;

    std::string name_;
    bool machine_ = false;
    std::vector<std::int64_t> transitions_;  // UTC seconds, ascending
    std::vector<std::int32_t> offsets_;      // in effect from transitions_[i] on
    std::int32_t initial_offset_ = 0;        // before the first transition
    std::optional<Rule> rule_;               // after the last transition
};

// The zone the shown dates are read in (UTC until set).
const TimeZone& business_time_zone();
void set_business_time_zone(const TimeZone& zone);

}  // namespace zelmo::core
