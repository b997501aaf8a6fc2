#pragma once

// The real zelmo_backend program as a child process (ZELMO_BACKEND_BINARY, set by the build
// for every test program), with its output in files of a folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zelmo::testing {

using namespace std::chrono_literals;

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

inline int free_port() { return Listener().port(); }

// The exact request of the desktop shell; the whole answer, or no value when refused or
// closed unanswered.
inline std::optional<std::string> health_exchange(int port, const char* address = "127.0.0.1",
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
    // The port is taken before the start-up work: a program that ends during it closes the
    // waiting connection without a word.
    if (answer.empty()) return std::nullopt;
    return answer;
}

class Backend {
  public:
    Backend(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& dir)
        : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
        std::vector<std::string> argv_text{ZELMO_BACKEND_BINARY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env;
        // A sanitizer build's options reach the child too (its leak report at exit would
        // otherwise run without the suppressions and change the exit status), unless the
        // caller set them itself.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const std::string key = name + std::string("=");
            const bool given = std::any_of(
                env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(key); });
            if (const char* value = std::getenv(name); value != nullptr && !given)
                env_text.push_back(key + value);
        }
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
    std::filesystem::path out_, err_;
};

}  // namespace zelmo::testing
