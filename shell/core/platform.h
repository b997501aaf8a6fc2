#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/outcome.h"
#include "core/url_policy.h"

namespace zelmo::shell {

enum class RunEvent {
    ExitRequested,  // e.g. the window was closed
    Exit,           // the event loop has ended
};

// What the event loop calls in the shell; all on the event-loop thread.
class ShellEvents {
  public:
    virtual ~ShellEvents() = default;
    // Once, when the loop starts; an error ends the program.
    virtual Outcome<bool> setup_app() = 0;
    // A second start handed over to this instance.
    virtual void focus_main_window() = 0;
    // A page asked for a new window; it is always refused.
    virtual void handle_new_window(const std::string& url) = 0;
    // The page in the main window navigates; answers whether the window follows (Show).
    virtual NavigationAction handle_navigation(const std::string& method,
                                               const std::string& url) = 0;
    // A response the web view cannot show in the window.
    virtual DownloadAction handle_download(const std::string& method, const std::string& url) = 0;
    virtual void handle_run_event(RunEvent event) = 0;
};

// The window framework of the machine: the only part a port to another system replaces,
// with the POSIX process and socket code of core/.
class Platform {
  public:
    virtual ~Platform() = default;

    // Installs the single-instance guard first (a second start hands over and returns 0),
    // then runs the event loop until the program ends; returns the exit code.
    virtual int run(ShellEvents& shell) = 0;

    // The window "main" on the built-in start page, titled "ZELMO Zavovez".
    virtual Outcome<bool> create_main_window() = 0;
    virtual void show_main_window() = 0;
    // Un-minimises the window and gives it the focus.
    virtual void focus_main_window() = 0;
    virtual void load_in_main_window(const std::string& url) = 0;
    // Runs a script in the start page, once the page has loaded.
    virtual void evaluate_in_start_page(const std::string& script) = 0;
    virtual void open_with_default_handler(const std::string& url) = 0;
    // Thread-safe: runs work on the event-loop thread.
    virtual void post_to_event_loop(std::function<void()> work) = 0;

    // The backend program beside the shell's own program file.
    virtual Outcome<std::filesystem::path> backend_program_path() = 0;
    // Where the backend writes its log on this system.
    virtual std::optional<std::string> backend_log_path() = 0;
};

}  // namespace zelmo::shell
