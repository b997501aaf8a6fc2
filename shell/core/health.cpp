#include "core/health.h"

namespace zelmo::shell {

bool is_healthy_reply(std::string_view first_read) {
    // Decoding as UTF-8 first would change nothing here: the prefix is ASCII, and a
    // replacement character can never produce it.
    return first_read.size() >= HEALTHY_REPLY_PREFIX.size() &&
           first_read.substr(0, HEALTHY_REPLY_PREFIX.size()) == HEALTHY_REPLY_PREFIX;
}

bool wait_for_backend(std::chrono::milliseconds deadline, WaitClock& clock,
                      const std::function<bool()>& probe, const std::function<bool()>& ended) {
    const auto until = clock.now() + deadline;
    while (clock.now() < until) {
        // Asked before the probe: a backend that ended after a healthy answer was healthy.
        const bool gone = ended && ended();
        if (probe()) return true;
        if (gone) return false;
        if (!clock.pause(PAUSE_AFTER_FAILED_PROBE)) return false;
    }
    return false;
}

}  // namespace zelmo::shell
