/*
 * Tests the health check on two levels. The probe runs against real loopback sockets, with a
 * ScriptedServer giving good, bad, divided or missing replies. The waiting loop runs without
 * sockets or real time: lambdas play the probe and FakeClock advances only when told to, so the
 * numbers of probes and pauses can be checked exactly.
 */
#include "core/health.h"

#include <gtest/gtest.h>

#include "core/local_port.h"
#include "support/test_support.h"

namespace zelmo::shell {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

TEST(HealthRequest, IsTheExactSixtyBytes) {
    EXPECT_EQ(HEALTH_REQUEST.size(), 60u);
    EXPECT_EQ(HEALTH_REQUEST,
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

struct ProbeCase {
    // Becomes part of the test's name, where googletest accepts only letters, digits and
    // underscores.
    const char* name;
    std::vector<ScriptedServer::Step> script;
    bool healthy;
};

class ProbeAgainstServer : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeAgainstServer, AnswersAsExpected) {
    ScriptedServer server(GetParam().script);
    EXPECT_EQ(probe_health(server.port()), GetParam().healthy);
    // The request is compared for every case, so even the failing replies have to follow a
    // correctly sent request.
    EXPECT_EQ(server.request(), HEALTH_REQUEST);
}

const std::string JSON_BODY = R"({"status":"ok","service":"zelmo_zavovez"})";

// The 13 bytes "HTTP/1.1 200 " decide the result; neither the reason phrase nor a body is
// required. In split_first_read only 10 of them arrive at first and the rest 300 ms later, which
// must count as unhealthy. For silence the server keeps the connection open, so the probe has to
// give up by itself.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeAgainstServer,
    ::testing::Values(
        ProbeCase{"ok", {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n" + JSON_BODY}}, true},
        ProbeCase{"any_reason_phrase", {{0ms, "HTTP/1.1 200 Alles gut\r\n\r\n"}}, true},
        ProbeCase{"exactly_thirteen_bytes", {{0ms, "HTTP/1.1 200 "}}, true},
        ProbeCase{"no_blank_after_status", {{0ms, "HTTP/1.1 200\r\n\r\n"}}, false},
        ProbeCase{"http_1_0", {{0ms, "HTTP/1.0 200 OK\r\n\r\n"}}, false},
        ProbeCase{"no_content", {{0ms, "HTTP/1.1 204 No Content\r\n\r\n"}}, false},
        ProbeCase{"unavailable", {{0ms, "HTTP/1.1 503 Service Unavailable\r\n\r\n"}}, false},
        ProbeCase{"split_first_read", {{0ms, "HTTP/1.1 2"}, {300ms, "00 OK\r\n\r\n"}}, false},
        ProbeCase{"silence", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Probe, RefusedConnectionIsNotHealthy) {
    // The reserved port is released again before the call returns, so nothing should be listening
    // there.
    const auto port = reserve_local_port();
    ASSERT_TRUE(port);
    EXPECT_FALSE(probe_health(port.value()));
}

// Time moves only when the wait pauses or a probe takes its time.
class FakeClock final : public WaitClock {
  public:
    time_point now() override { return current; }
    // Returning false tells the wait that it was cancelled.
    bool pause(std::chrono::milliseconds duration) override {
        pauses.push_back(duration);
        // Without this step the deadline would never come and a wait whose probes keep failing
        // would not end.
        current += duration;
        return !cancel_on_pause;
    }
    time_point current{};
    std::vector<std::chrono::milliseconds> pauses;
    bool cancel_on_pause = false;
};

TEST(WaitForBackend, ProbesEvery200msUntilTheDeadline) {
    FakeClock clock;
    int probes = 0;
    EXPECT_FALSE(wait_for_backend(1000ms, clock, [&] {
        ++probes;
        return false;
    }));
    // Probes at 0, 200, 400, 600, 800 ms; at 1000 ms the deadline is reached.
    EXPECT_EQ(probes, 5);
    for (const auto pause : clock.pauses) EXPECT_EQ(pause, PAUSE_AFTER_FAILED_PROBE);
}

TEST(WaitForBackend, StopsAtTheFirstHealthyReply) {
    FakeClock clock;
    int probes = 0;
    EXPECT_TRUE(wait_for_backend(HEALTH_WAIT_DEADLINE, clock, [&] { return ++probes == 3; }));
    EXPECT_EQ(probes, 3);
    // One pause follows each of the two failed probes, and none follows the healthy one.
    EXPECT_EQ(clock.pauses.size(), 2u);
}

// A failed probe takes 100 ms and the pause after it 200 ms, so probes begin at 0, 300, 600 and
// 900 ms. The one at 900 ms is past the 800 ms mark, ends at 2100 ms and reports healthy; it must
// count because it began before 1000 ms.
TEST(WaitForBackend, AProbeBegunBeforeTheDeadlineCounts) {
    FakeClock clock;
    const auto start = clock.current;
    int probes = 0;
    const bool healthy = wait_for_backend(1000ms, clock, [&] {
        ++probes;
        if (clock.current - start >= 800ms) {
            clock.current += 1200ms;  // a slow probe that ends past the deadline
            return true;
        }
        clock.current += 100ms;
        return false;
    });
    EXPECT_TRUE(healthy);
    EXPECT_EQ(probes, 4);  // at 0, 300, 600 and 900 ms
}

TEST(WaitForBackend, EndsWhenCancelled) {
    FakeClock clock;
    clock.cancel_on_pause = true;
    int probes = 0;
    EXPECT_FALSE(wait_for_backend(HEALTH_WAIT_DEADLINE, clock, [&] {
        ++probes;
        return false;
    }));
    // The first pause reports the cancellation, so no second probe may follow.
    EXPECT_EQ(probes, 1);
}

// A backend that has ended cannot answer any more: the wait ends after the first failed
// probe that follows the end, and a healthy answer before it still counts.
TEST(WaitForBackend, EndsOnceTheBackendHasEnded) {
    for (int ended_after = 0; ended_after < 4; ++ended_after) {
        for (const bool healthy_then : {false, true}) {
            FakeClock clock;
            int probes = 0, asked = 0;
            // The last callback reports the end from call ended_after + 1 onwards. With
            // ended_after = 2 it answers false, false, true; the first two probes fail and the
            // third is the last one, healthy or not according to healthy_then.
            const bool healthy = wait_for_backend(
                HEALTH_WAIT_DEADLINE, clock, [&] { return ++probes > ended_after && healthy_then; },
                [&] { return asked++ >= ended_after; });
            EXPECT_EQ(healthy, healthy_then) << ended_after;
            EXPECT_EQ(probes, ended_after + 1) << ended_after;
        }
    }
}

}  // namespace
}  // namespace zelmo::shell
