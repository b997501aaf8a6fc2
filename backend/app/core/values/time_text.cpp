#include "app/core/values/time_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace zelmo::core {

std::string time_text(std::chrono::system_clock::time_point time, std::string_view pattern,
                      ClockZone zone) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm parts{};
    if (zone == ClockZone::utc) {
        ::gmtime_r(&seconds, &parts);
    } else {
        ::localtime_r(&seconds, &parts);
    }
    return fmt::format(fmt::runtime("{:" + std::string(pattern) + "}"), parts);
}

std::string utc_iso_timestamp(std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
    const auto fraction = (micros - std::chrono::floor<std::chrono::seconds>(micros)).count();
    std::string text = time_text(time, "%Y-%m-%dT%H:%M:%S");
    if (fraction != 0) text += fmt::format(".{:06d}", fraction);
    return text + "+00:00";
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point time) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    return std::chrono::year{parts.tm_year + 1900} /
           std::chrono::month{static_cast<unsigned>(parts.tm_mon + 1)} /
           std::chrono::day{static_cast<unsigned>(parts.tm_mday)};
}

std::chrono::year_month_day local_today(std::chrono::system_clock::time_point now) {
    return local_date(now);
}

std::chrono::year_month_day days_after(std::chrono::year_month_day date, long long count) {
    // Held to ten thousand years either way, so the year stays a year.
    const long long bounded = std::clamp(count, -3'652'500LL, 3'652'500LL);
    return std::chrono::year_month_day{std::chrono::sys_days{date} + std::chrono::days{bounded}};
}

std::string german_day_text(std::chrono::year_month_day date) {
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
