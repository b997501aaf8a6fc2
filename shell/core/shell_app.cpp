/*
 * Opens the window first, then picks a port, launches the backend on it and waits on a separate
 * thread until it answers or the wait gives up. The outcome is posted back to the event loop,
 * which loads the dashboard or puts an error on the start page. Window, navigation and download
 * requests pass through the URL policy functions before the platform acts. Leaving cancels and
 * joins the wait before the backend process is terminated, because the waiting thread reads that
 * process.
 */
#include "core/shell_app.h"

#include <filesystem>

#include "core/local_port.h"
#include "core/startup_error.h"

namespace zelmo::shell {

std::string dashboard_address(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/dashboard";
}

bool CancellableClock::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, so the result is true after the full pause and false
    // once cancelled. The predicate also absorbs spurious wake-ups and a cancel that came before
    // the pause.
    return !woken_.wait_for(lock, duration, [this] { return cancelled_; });
}

void CancellableClock::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    woken_.notify_all();
}

bool CancellableClock::cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

Shell::Shell(Platform& platform, ShellOptions options) : platform_(platform), options_(options) {}

Shell::~Shell() { handle_run_event(RunEvent::Exit); }

Outcome<bool> Shell::setup_app() {
    // Only a missing window makes set-up fail. The later steps have a page to show their error on
    // and return ok, so the program stays open with the message.
    if (auto window = platform_.create_main_window(); !window) {
        return Outcome<bool>::failed(window.error());
    }
    platform_.show_main_window();

    auto port = reserve_local_port();
    if (!port) {
        show_startup_error(port.error());
        return Outcome<bool>::ok(true);
    }
    port_ = port.value();

    auto program = platform_.backend_program_path();
    if (!program) {
        show_startup_error(program.error());
        return Outcome<bool>::ok(true);
    }
    auto process = start_backend(program.value(), port_);
    if (!process) {
        show_startup_error(process.error());
        return Outcome<bool>::ok(true);
    }
    backend_ = std::make_unique<BackendProcess>(std::move(process.value()));
    start_health_wait();
    return Outcome<bool>::ok(true);
}

void Shell::start_health_wait() {
    // The port is copied and the backend is read through a raw pointer, so backend_ must stay in
    // place until this thread is joined.
    wait_thread_ = std::thread([this, port = port_] {
        const bool healthy = wait_for_backend(
            options_.health_deadline, wait_clock_, [port] { return probe_health(port); },
            [backend = backend_.get()] { return backend->ended(); });
        // A cancelled wait posts nothing; work already queued by then is stopped by exiting_ in
        // on_wait_finished.
        if (wait_clock_.cancelled()) return;
        platform_.post_to_event_loop([this, healthy] { on_wait_finished(healthy); });
    });
}

void Shell::on_wait_finished(bool healthy) {
    if (exiting_) return;
    if (healthy) {
        platform_.load_in_main_window(dashboard_address(port_));
    } else {
        show_startup_error(BACKEND_NOT_ANSWERING, backend_ ? backend_->last_errors() : "");
    }
}

void Shell::stop_health_wait() {
    wait_clock_.cancel();
    if (wait_thread_.joinable()) wait_thread_.join();
}

void Shell::show_startup_error(const std::string& message, const std::string& backend_errors) {
    // A log the backend never wrote (its data folder could not be made) is not named.
    auto log_path = platform_.backend_log_path();
    std::error_code error;
    if (log_path && !std::filesystem::exists(*log_path, error)) log_path.reset();
    const auto tail = log_path ? read_log_tail(*log_path) : std::nullopt;
    platform_.evaluate_in_start_page(
        startup_error_script(startup_details_text(message, log_path, tail, backend_errors)));
}

void Shell::focus_main_window() { platform_.focus_main_window(); }

void Shell::handle_new_window(const std::string& url) {
    switch (decide_new_window(url)) {
        case NewWindowAction::LoadInMainWindow:
            platform_.load_in_main_window(url);
            break;
        case NewWindowAction::OpenWithDefaultHandler:
            platform_.open_with_default_handler(url);
            break;
        case NewWindowAction::Drop:
            break;
    }
}

NavigationAction Shell::handle_navigation(const std::string& method, const std::string& url) {
    const auto action = decide_navigation(method, url);
    if (action == NavigationAction::OpenWithDefaultHandler)
        platform_.open_with_default_handler(url);
    return action;
}

DownloadAction Shell::handle_download(const std::string& method, const std::string& url) {
    const auto action = decide_download(method, url);
    if (action == DownloadAction::OpenWithDefaultHandler) platform_.open_with_default_handler(url);
    return action;
}

void Shell::handle_run_event(RunEvent) {
    // Runs for an exit request, again for Exit and once more from the destructor, so the steps
    // tolerate repetition: joinable() is false after the first join, and the result of take() is
    // tested before use.
    exiting_ = true;
    stop_health_wait();
    if (!backend_) return;
    if (auto process = backend_->take()) process->terminate();
}

int run_shell(Platform& platform, ShellOptions options) {
    Shell shell(platform, options);
    return platform.run(shell);
}

}  // namespace zelmo::shell
