// Runs the real zelmo_backend program with a temporary home and data folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using zelmo::testing::read_all;
using zelmo::testing::write_all;

struct TempDir : zelmo::testing::TempDir {
    TempDir() : zelmo::testing::TempDir("zelmo-entry") {}
};

using zelmo::testing::Backend;
using zelmo::testing::free_port;
using zelmo::testing::health_exchange;
using zelmo::testing::Listener;

class BackendEntryTest : public ::testing::Test {
  protected:
    TempDir temp;
    fs::path home = temp.path() / "home";
    fs::path data_dir = temp.path() / "daten";
    std::vector<std::string> env{"HOME=" + home.string(), "ZELMO_DATA_DIR=" + data_dir.string(),
                                 "PATH=/usr/bin:/bin"};
    fs::path log_path() const { return data_dir / "logs" / "zelmo-zavovez.log"; }

    void SetUp() override { fs::create_directories(home); }
};

constexpr const char* HEALTHY_BODY = R"({"status":"ok","service":"zelmo_zavovez"})";

}  // namespace

TEST_F(BackendEntryTest, BadCommandLinesEndBeforeAnythingIsCreated) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    } cases[] = {
        {{}, 2, "Aufruf: zelmo_backend"},
        {{"--port", "acht"}, 2, "Aufruf: zelmo_backend"},
        {{"--port", "8004", "--bogus"}, 2, "--bogus"},
        {{"--host", "0.0.0.0", "--port", "8004"},
         1,
         "Das Desktop-Backend darf nur auf localhost lauschen.\n"},
    };
    for (const auto& c : cases) {
        Backend backend(c.args, env, temp.path());
        EXPECT_EQ(backend.wait(), c.status) << testing::PrintToString(c.args);
        EXPECT_NE(backend.err().find(c.err_part), std::string::npos) << backend.err();
        EXPECT_FALSE(fs::exists(data_dir)) << testing::PrintToString(c.args);
        EXPECT_TRUE(fs::is_empty(home));
    }
    Backend help({"--help"}, env, temp.path());
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("Lokales ZELMO Zavovez Backend"), std::string::npos);
}

TEST_F(BackendEntryTest, LocalhostServesHealthOnLoopbackOnlyAndStopsOnSigterm) {
    const int port = free_port();
    Backend backend({"--host", "localhost", "--port", std::to_string(port)}, env, temp.path());
    const auto answer = backend.wait_until_healthy(port);
    ASSERT_TRUE(answer) << backend.err();
    EXPECT_EQ(answer->rfind("HTTP/1.1 200 ", 0), 0u) << *answer;
    EXPECT_NE(answer->find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(answer->substr(answer->find("\r\n\r\n") + 4), HEALTHY_BODY);

    const auto slash = health_exchange(port, "127.0.0.1", "/health/");
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->substr(slash->find("\r\n\r\n") + 4), HEALTHY_BODY);
    EXPECT_EQ(health_exchange(port, "127.0.0.1", "/other")->rfind("HTTP/1.1 404 ", 0), 0u);
    // 127.0.0.2 is loopback too, but not the address the server listens on.
    EXPECT_FALSE(health_exchange(port, "127.0.0.2"));

    // All start-up work is done by the first healthy answer.
    for (const char* sub :
         {"data", "documents", "logos", "attachments", "backups", "logs", "config"}) {
        EXPECT_TRUE(fs::is_directory(data_dir / sub)) << sub;
    }
    EXPECT_EQ(fs::file_size(data_dir / "config" / "secret.key"), 65u);
    const auto key = read_all(data_dir / "config" / "secret.key");

    backend.signal(SIGTERM);
    EXPECT_EQ(backend.wait(), 0);
    const auto log = read_all(log_path());
    EXPECT_NE(log.find(" INFO zelmo_backend "), std::string::npos) << log;
    EXPECT_EQ(log.find(key.substr(0, 64)), std::string::npos) << "the key never reaches the log";
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_TRUE(backend.out().empty());
}

TEST_F(BackendEntryTest, SigintAlsoStopsCleanly) {
    const int port = free_port();
    Backend backend({"--port=" + std::to_string(port)}, env, temp.path());
    ASSERT_TRUE(backend.wait_until_healthy(port)) << backend.err();
    backend.signal(SIGINT);
    EXPECT_EQ(backend.wait(), 0);
}

TEST_F(BackendEntryTest, PortInUseIsLoggedAsError) {
    Listener taken;
    Backend backend({"--port", std::to_string(taken.port())}, env, temp.path());
    const auto status = backend.wait();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const auto log = read_all(log_path());
    EXPECT_NE(log.find(" ERROR zelmo_backend "), std::string::npos) << log;
    EXPECT_NE(log.find(std::to_string(taken.port())), std::string::npos) << log;
}

TEST_F(BackendEntryTest, LoadFailuresAreLoggedWithTraceAndEndWithStatusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> extra_env;
        std::optional<std::string> key_file;
        std::string reason;
    } cases[] = {
        {"production without key",
         {"ZELMO_MODE=web", "ENV=production"},
         std::nullopt,
         "DATA_ENCRYPTION_KEY must be configured in production"},
        // An empty mode is not filled in: the web edition, which has no key here.
        {"empty mode", {"ZELMO_MODE="}, std::nullopt, "must be configured"},
        {"key file not utf-8", {}, "\xff\xfe\xfd\n", "UTF-8"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto data = dir.path() / "daten";
        std::vector<std::string> case_env{"HOME=" + home.string(),
                                          "ZELMO_DATA_DIR=" + data.string()};
        case_env.insert(case_env.end(), c.extra_env.begin(), c.extra_env.end());
        if (c.key_file) {
            fs::create_directories(data / "config");
            std::ofstream(data / "config" / "secret.key", std::ios::binary) << *c.key_file;
        }
        Backend backend({"--port", std::to_string(free_port())}, case_env, dir.path());
        EXPECT_EQ(backend.wait(), 1) << c.name;
        const auto log = read_all(data / "logs" / "zelmo-zavovez.log");
        const auto at =
            log.find(" ERROR zelmo_backend Das lokale Backend konnte nicht gestartet werden\n");
        EXPECT_NE(at, std::string::npos) << c.name << ": " << log;
        EXPECT_NE(log.find(c.reason, at), std::string::npos) << c.name << ": " << log;
        EXPECT_NE(backend.err().find(c.reason), std::string::npos) << c.name;
        if (!c.key_file) {
            EXPECT_FALSE(fs::exists(data / "config" / "secret.key")) << c.name;
        }
    }
}
