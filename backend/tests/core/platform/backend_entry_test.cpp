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

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using zelmo::testing::read_all;
using zelmo::testing::write_all;

struct TempDir : zelmo::testing::TempDir {
    TempDir() : zelmo::testing::TempDir("zelmo-entry") {}
};

// A loopback listener; port 0 takes any free port.
class Listener {
  public:
    explicit Listener(const char* address = "127.0.0.1", int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 4) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

int free_port() { return Listener().port(); }

// The exact request of the desktop shell; the whole answer, or no value when refused.
std::optional<std::string> health_exchange(int port, const char* address = "127.0.0.1",
                                           const char* path = "/health") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string request =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    ::close(fd);
    return answer;
}

class Backend {
  public:
    Backend(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& dir)
        : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
        std::vector<std::string> argv_text{ZELMO_BACKEND_BINARY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        if (posix_spawn(&pid_, ZELMO_BACKEND_BINARY, &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            throw std::runtime_error("cannot start the backend");
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Backend() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or no value when the program still runs after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            } else if (std::chrono::steady_clock::now() > until) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return status_;
    }

    // Polls the health route until it answers; no value when the program ended first.
    std::optional<std::string> wait_until_healthy(int port) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (auto answer = health_exchange(port)) return answer;
            if (wait(0ms)) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    fs::path out_, err_;
};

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
