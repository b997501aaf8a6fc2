#include "app/core/values/time_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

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

std::string german_date_text(std::chrono::system_clock::time_point time) {
    return time_text(time, "%d.%m.%Y");
}

std::string german_local_date_time_text(std::chrono::system_clock::time_point time) {
    return time_text(time, "%d.%m.%Y %H:%M", ClockZone::local);
}

}  // namespace zelmo::core
