/*
 * Tests launching the backend with real processes and ports: reserving a port, starting the
 * program, draining its output and stopping it. Most tests start the fake backend and steer it
 * through environment variables, which it inherits. Those that need it running wait until the
 * health probe succeeds before they go on.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/backend_process.h"
#include "core/health.h"
#include "core/local_port.h"
#include "core/system_error.h"
#include "support/test_support.h"

namespace zelmo::shell {
namespace {

using namespace std::chrono_literals;
using testing::process_ended;
using testing::read_lines;
using testing::TempDir;
using testing::wait_until;

// The fake backend reads its behaviour from the environment it inherits.
class ScopedEnvironment {
  public:
    // Has to be created before the backend starts, since a child gets its environment at that
    // moment.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const auto& [name, value] : values) {
            names_.push_back(name);
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        // The names are removed, not set back to earlier values.
        for (const auto* name : names_) ::unsetenv(name);
    }

  private:
    // Only the pointers are kept, so the names must outlive this object, as string literals do.
    std::vector<const char*> names_;
};

TEST(SystemErrorText, IsTheMessageWithTheCode) {
    EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(ReserveLocalPort, GivesAFreeLoopbackPortAndReleasesIt) {
    const auto port = reserve_local_port();
    ASSERT_TRUE(port) << port.error();
    EXPECT_GT(port.value(), 0);
    // The listener is closed again, so the backend can bind the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port.value());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // Binding succeeds only if no listener still occupies the port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// The failure to run the program must come back from start_backend itself, as an error text, and
// not as a child that exits later.
TEST(StartBackend, MissingProgramGivesTheSystemText) {
    TempDir folder;
    const auto process = start_backend(folder.path() / "zelmo_backend", 4711);
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error(), "No such file or directory (os error 2)");
}

// The fake backend writes 1 << 20 = 1048576 bytes to each stream before it listens. If nobody read
// the pipes, its write would block and the health probe could never succeed.
TEST(StartBackend, PassesHostAndPortAndDrainsAChattyBackend) {
    TempDir folder;
    const auto record = folder.path() / "record";
    const auto port = reserve_local_port();
    ASSERT_TRUE(port);
    // Far more than a pipe holds, on both streams, before the health route answers.
    ScopedEnvironment environment{{"FAKE_BACKEND_NOISE_BYTES", std::to_string(1 << 20)},
                                  {"FAKE_BACKEND_RECORD", record.string()}};
    auto process = start_backend(testing::fake_backend_path(), port.value());
    ASSERT_TRUE(process) << process.error();

    EXPECT_TRUE(wait_until([&] { return probe_health(port.value()); }, 20s));
    const auto lines = read_lines(record);
    // The fake backend records this line only after accepting its arguments and binding the port,
    // so it proves that host and port were passed on correctly.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "listening " + std::to_string(port.value())),
              lines.end());
    process.value()->terminate();
}

TEST(ChildProcess, TerminateEndsTheProgramOnce) {
    auto process =
        ChildProcess::start(testing::fake_backend_path(), {"--host", "127.0.0.1", "--port", "1"});
    ASSERT_TRUE(process) << process.error();
    const pid_t pid = process.value()->pid();
    process.value()->terminate();
    // Checked without waiting: the process has to be gone by the time terminate returns.
    EXPECT_TRUE(process_ended(pid));
    process.value()->terminate();  // nothing left to do
}

TEST(ChildProcess, KillsAProgramThatIgnoresTheStopRequest) {
    TempDir folder;
    const auto port = reserve_local_port();
    ASSERT_TRUE(port);
    ScopedEnvironment environment{{"FAKE_BACKEND_IGNORE_TERM", "1"}};
    auto process = start_backend(testing::fake_backend_path(), port.value());
    ASSERT_TRUE(process) << process.error();
    // The fake backend sets SIGTERM to ignored before it listens, so a healthy answer proves that
    // this is in place. Stopping it earlier could end it with the plain stop request and leave the
    // forced kill untested.
    ASSERT_TRUE(wait_until([&] { return probe_health(port.value()); }, 20s));
    const pid_t pid = process.value()->pid();
    // The short grace period keeps the test quick, since this program never reacts to SIGTERM.
    process.value()->terminate(200ms);
    EXPECT_TRUE(process_ended(pid));
}

TEST(BackendProcess, HandsItsProcessOutOnlyOnce) {
    // Without arguments the fake backend exits by itself with code 2; that does no harm, as only
    // the ownership of the process object matters here.
    auto process = ChildProcess::start(testing::fake_backend_path(), {});
    ASSERT_TRUE(process) << process.error();
    BackendProcess backend(std::move(process.value()));
    EXPECT_NE(backend.take(), nullptr);
    // The first take moved the process out, so the second finds nothing and returns null.
    EXPECT_EQ(backend.take(), nullptr);
}

}  // namespace
}  // namespace zelmo::shell
