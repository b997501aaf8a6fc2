#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/backend_process.h"
#include "core/health.h"
#include "core/platform.h"

namespace zelmo::shell {

struct ShellOptions {
    std::chrono::milliseconds health_deadline = HEALTH_WAIT_DEADLINE;
};

// "http://127.0.0.1:<port>/dashboard"
std::string dashboard_address(std::uint16_t port);

// The steady clock, whose pause ends early when the wait is cancelled.
class CancellableClock final : public WaitClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    bool pause(std::chrono::milliseconds duration) override;
    void cancel();
    bool cancelled();

  private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool cancelled_ = false;
};

// The shell's own logic: start-up, start-up error, window events.
class Shell final : public ShellEvents {
  public:
    explicit Shell(Platform& platform, ShellOptions options = {});
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    ~Shell() override;

    Outcome<bool> setup_app() override;
    void focus_main_window() override;
    void handle_new_window(const std::string& url) override;
    NavigationAction handle_navigation(const std::string& method, const std::string& url) override;
    DownloadAction handle_download(const std::string& method, const std::string& url) override;
    void handle_run_event(RunEvent event) override;

    // The message on the start page, with what the backend itself last wrote to standard
    // error (its reason, when it could not start, in German), then the log's path and tail
    // when the backend has written that log.
    void show_startup_error(const std::string& message, const std::string& backend_errors = {});

  private:
    void start_health_wait();
    void on_wait_finished(bool healthy);
    void stop_health_wait();

    Platform& platform_;
    ShellOptions options_;
    std::uint16_t port_ = 0;
    std::unique_ptr<BackendProcess> backend_;  // absent when the launch failed
    CancellableClock wait_clock_;
    // The wait runs off the event loop so the window paints and can be closed meanwhile.
    std::thread wait_thread_;
    bool exiting_ = false;
};

// Builds the shell on the platform and runs it; the program's exit code.
int run_shell(Platform& platform, ShellOptions options = {});

}  // namespace zelmo::shell
