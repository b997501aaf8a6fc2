#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace zelmo::shell {

// The 60 bytes the shell sends to the backend's health route.
inline constexpr std::string_view HEALTH_REQUEST =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view HEALTHY_REPLY_PREFIX = "HTTP/1.1 200 ";

inline constexpr std::chrono::seconds HEALTH_WAIT_DEADLINE{90};
inline constexpr std::chrono::milliseconds PROBE_CONNECT_TIMEOUT{400};
inline constexpr std::chrono::milliseconds PROBE_READ_TIMEOUT{800};
inline constexpr std::chrono::milliseconds PAUSE_AFTER_FAILED_PROBE{200};
inline constexpr std::size_t PROBE_REPLY_BUFFER = 512;

// The bytes of one read count as healthy: an HTTP/1.1 status line with status 200.
bool is_healthy_reply(std::string_view first_read);

// One probe of GET /health on 127.0.0.1:port; never fails, answers healthy or not.
bool probe_health(std::uint16_t port);

// The clock of the health wait. pause() returns false when the wait was cancelled.
class WaitClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~WaitClock() = default;
    virtual time_point now() = 0;
    virtual bool pause(std::chrono::milliseconds duration) = 0;
};

// Probes until a healthy reply or the deadline; a probe begun before the deadline counts
// even if it ends after it. False on time-out or cancellation, and as soon as `ended`
// says the backend is gone (a failed probe after it ended: nothing can answer any more).
bool wait_for_backend(std::chrono::milliseconds deadline, WaitClock& clock,
                      const std::function<bool()>& probe, const std::function<bool()>& ended = {});

}  // namespace zelmo::shell
