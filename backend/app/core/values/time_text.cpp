/*
 * Formats moments and calendar days as text and works out which local day a moment falls on.
 * Moments go through time_text or local_date, both of which cut to whole seconds and take the
 * local clock from business_time_zone; the day formatters only see a finished calendar day and
 * know no zone.
 */
#include "app/core/values/time_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "app/core/values/time_zone.h"

namespace zelmo::core {

std::string time_text(std::chrono::system_clock::time_point time, std::string_view pattern,
                      ClockZone zone) {
    // floor goes to the earlier second before 1970 too, where a plain cast would round towards
    // zero.
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    // The local clock is read as UTC shifted by the business zone's offset at that moment.
    const auto shown =
        zone == ClockZone::utc
            ? whole
            : std::chrono::sys_seconds{business_time_zone().local_time(whole).time_since_epoch()};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(shown);
    // gmtime_r ignores the process's TZ, so the seconds shifted above aren't shifted a second
    // time.
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // The pattern is known only at run time, so fmt can't check it at compile time and throws
    // format_error for a bad one.
    return fmt::format(fmt::runtime("{:" + std::string(pattern) + "}"), parts);
}

std::string utc_iso_timestamp(std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
    // Both floors go down, so the fraction lies between 0 and 999999 even before 1970. 1500
    // microseconds are written as ".001500".
    const auto fraction = (micros - std::chrono::floor<std::chrono::seconds>(micros)).count();
    std::string text = time_text(time, "%Y-%m-%dT%H:%M:%S");
    if (fraction != 0) text += fmt::format(".{:06d}", fraction);
    return text + "+00:00";
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point time) {
    // The shift comes before the cut to days: at an offset of one hour, 23:30 UTC on 31 December
    // is 00:30 on 1 January, and the new year's date comes back.
    const auto local =
        business_time_zone().local_time(std::chrono::floor<std::chrono::seconds>(time));
    return std::chrono::year_month_day{
        std::chrono::sys_days{std::chrono::floor<std::chrono::days>(local).time_since_epoch()}};
}

std::chrono::year_month_day local_today(std::chrono::system_clock::time_point now) {
    return local_date(now);
}

std::chrono::year_month_day days_after(std::chrono::year_month_day date, long long count) {
    // Held to ten thousand years either way, so the year stays a year.
    const long long bounded = std::clamp(count, -3'652'500LL, 3'652'500LL);
    // Counting in sys_days takes care of month lengths and leap years: 31 January plus 1 is 1
    // February.
    return std::chrono::year_month_day{std::chrono::sys_days{date} + std::chrono::days{bounded}};
}

std::string german_day_text(std::chrono::year_month_day date) {
    // The casts give fmt plain numbers, which it can pad with zeros.
    return fmt::format("{:02d}.{:02d}.{:04d}", static_cast<unsigned>(date.day()),
                       static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
}

std::string iso_day_text(std::chrono::year_month_day date) {
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string german_date_text(std::chrono::system_clock::time_point time) {
    return german_day_text(local_date(time));
}

std::string created_date_text(const std::optional<std::chrono::sys_seconds>& created_at) {
    return created_at ? german_date_text(*created_at) : "";
}

std::string german_local_date_time_text(std::chrono::system_clock::time_point time) {
    return time_text(time, "%d.%m.%Y %H:%M", ClockZone::local);
}

}  // namespace zelmo::core
