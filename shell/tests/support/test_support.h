#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"

namespace zelmo::shell::testing {

// A temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
std::vector<std::string> read_lines(const std::filesystem::path& path);

// Polls until the condition holds or the time-out has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A server on 127.0.0.1 that takes one connection, records the request and answers with
// the steps of its script: bytes to send, each after a pause. Without steps it stays
// silent until destroyed.
class ScriptedServer {
  public:
    struct Step {
        std::chrono::milliseconds pause;
        std::string bytes;
    };
    explicit ScriptedServer(std::vector<Step> script);
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer();

    std::uint16_t port() const { return port_; }
    std::string request();

  private:
    UniqueFd listener_;
    UniqueFd wake_read_, wake_write_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

// A program run by a test, its output kept in a file; killed when still running at the end.
class TestProcess {
  public:
    TestProcess(const std::vector<std::string>& argv, const std::filesystem::path& output,
                const std::map<std::string, std::string>& environment = {});
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;
    ~TestProcess();

    pid_t pid() const { return pid_; }
    // The exit status (as waitpid gives it) when the program ended within the time-out.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    void kill_now();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The process has ended (gone, or a zombie nobody has reaped yet).
bool process_ended(pid_t pid);

const char* fake_backend_path();

}  // namespace zelmo::shell::testing
