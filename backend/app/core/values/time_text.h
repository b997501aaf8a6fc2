#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelmo::core {

enum class ClockZone { utc, local };

// The one formatter of times: `pattern` in strftime form ("%d.%m.%Y %H:%M"), the time
// read on the UTC or the local clock, whole seconds.
std::string time_text(std::chrono::system_clock::time_point time, std::string_view pattern,
                      ClockZone zone = ClockZone::utc);

// "2026-07-26T08:15:30.123456+00:00": UTC, microseconds left out when they are zero.
std::string utc_iso_timestamp(std::chrono::system_clock::time_point time);

// "01.03.2026", the date of a stored time on the UTC clock.
std::string german_date_text(std::chrono::system_clock::time_point time);

// "01.03.2026 14:05" on the local clock.
std::string german_local_date_time_text(std::chrono::system_clock::time_point time);

}  // namespace zelmo::core
