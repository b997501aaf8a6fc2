#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelmo::core {

enum class ClockZone { utc, local };

// The one formatter of times: `pattern` in strftime form ("%d.%m.%Y %H:%M"), the time
// read on the UTC clock or on the local one (the business zone's, see time_zone.h), whole
// seconds. "%Z" and "%z" are not shown right on the local clock.
std::string time_text(std::chrono::system_clock::time_point time, std::string_view pattern,
                      ClockZone zone = ClockZone::utc);

// "2026-07-26T08:15:30.123456+00:00": UTC, microseconds left out when they are zero.
std::string utc_iso_timestamp(std::chrono::system_clock::time_point time);

// The one date rule. Stored times are UTC on both databases; the day a user sees or a
// document prints is the calendar day of that moment in the business time zone
// (ZELMO_TIME_ZONE, never the process's TZ), and "today" is the local day of now. Numbers take
// their year from it too, so a document made at 00:30 on 1 January is dated and numbered in the new
// year everywhere.
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point time);
std::chrono::year_month_day local_today(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The day `count` calendar days after `date` (a daylight-saving change never moves it).
std::chrono::year_month_day days_after(std::chrono::year_month_day date, long long count);

// "01.03.2026" and "2026-03-01" of a calendar day.
std::string german_day_text(std::chrono::year_month_day date);
std::string iso_day_text(std::chrono::year_month_day date);

// "01.03.2026", the local date of a stored time.
std::string german_date_text(std::chrono::system_clock::time_point time);
// The same of a record's creation time, or "" when it has none yet.
std::string created_date_text(const std::optional<std::chrono::sys_seconds>& created_at);

// "01.03.2026 14:05" on the local clock.
std::string german_local_date_time_text(std::chrono::system_clock::time_point time);

}  // namespace zelmo::core
