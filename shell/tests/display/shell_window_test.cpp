// The real shell on a private Xvfb display, beside a fake or the real backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "core/health.h"
#include "core/local_port.h"
#include "display/display_session.h"
// The one rule for tests whose server is missing, shared with the backend suites.
#include "../../../backend/tests/support/server_required.h"

namespace zelmo::shell::testing {
namespace {

using namespace std::chrono_literals;

constexpr unsigned ERROR_RED = 0x9b2c2c;
constexpr unsigned BACKEND_ACCENT = 0x1d5c8c;  // buttons and links of the backend's pages
constexpr unsigned DASHBOARD_BLUE = 0x2050c0;  // the fake dashboard's download link
constexpr unsigned LINKS_GREEN = 0x30a050;     // the links of the fake dashboard "links"
constexpr unsigned FORM_BUTTON = 0xe0a020;     // the button of the fake customer form
constexpr unsigned SAVED_PURPLE = 0x8040a0;    // the page after the form was sent

std::vector<std::string> lines_starting(const std::filesystem::path& file,
                                        const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : read_lines(file)) {
        if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
}

std::optional<pid_t> backend_pid(const std::filesystem::path& record) {
    const auto starts = lines_starting(record, "start ");
    if (starts.empty()) return std::nullopt;
    return std::stoi(starts.front().substr(6));
}

std::string backend_port(const std::filesystem::path& record) {
    const auto listening = lines_starting(record, "listening ");
    return listening.empty() ? "" : listening.front().substr(10);
}

bool has_line(const std::filesystem::path& file, const std::string& line) {
    const auto lines = read_lines(file);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ShellWindow : public DisplaySession {
  protected:
    // Whether the shell hands `url` to the default handler within 20 s.
    bool hands_over(const std::string& url) const {
        return wait_until(
            [&] {
                const auto urls = handed_over();
                return std::find(urls.begin(), urls.end(), url) != urls.end();
            },
            std::chrono::seconds(20));
    }
    // Whether a screenshot `name` shows more than `pixels` of the colour `rgb` within
    // `timeout`; `picture` holds the last one taken.
    bool shows(const std::string& name, unsigned rgb, long pixels,
               std::chrono::milliseconds timeout, std::filesystem::path& picture) {
        return wait_until(
            [&] {
                picture = screenshot(name);
                return count_pixels(picture, rgb, 10) > pixels;
            },
            timeout);
    }
};

TEST_F(ShellWindow, BackendThatNeverAnswersShowsTheStartupError) {
    ::setenv("FAKE_BACKEND_MODE", "silent", 1);
    ::setenv("ZELMO_SHELL_HEALTH_TIMEOUT_MS", "2000", 1);
    write_file(data_home() / "ZELMO/Zavovez/logs/zelmo-zavovez.log",
               "2024-05-01 10:00:00 INFO zelmo Server startet\n"
               "2024-05-01 10:00:01 ERROR zelmo Datenbank \"gesperrt\" C:\\pfad\n");
    auto shell = start_shell(fake_backend_path());
    const auto window = wait_for_main_window(30s);
    ASSERT_TRUE(window) << read_file(root() / "shell.log");
    screenshot("starting");

    std::filesystem::path picture;
    EXPECT_TRUE(wait_until(
        [&] {
            picture = screenshot("error");
            return count_pixels(picture, ERROR_RED, 40) > 200;
        },
        30s))
        << "no start-up error in red on " << picture;

    const auto pid = backend_pid(record());
    ASSERT_TRUE(pid);
    EXPECT_FALSE(process_ended(*pid)) << "the backend keeps running until the shell exits";

    close_window(*window);
    const auto status = shell->wait_for_exit(20s);
    ASSERT_TRUE(status) << "the shell did not exit after its window was closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(process_ended(*pid)) << "closing the window must end the backend";
}

TEST_F(ShellWindow, ChattyBackendShowsTheDashboardAndNewWindowsAreRouted) {
    ::setenv("FAKE_BACKEND_NOISE_BYTES", std::to_string(1 << 20).c_str(), 1);
    ::setenv("FAKE_BACKEND_DELAY_MS", "800", 1);
    auto shell = start_shell(fake_backend_path());
    const auto window = wait_for_main_window(30s);
    ASSERT_TRUE(window) << read_file(root() / "shell.log");

    ASSERT_TRUE(wait_until([&] { return has_line(record(), "GET /dashboard HTTP/1.1"); }, 40s))
        << read_file(record());
    const auto port = backend_port(record());
    std::filesystem::path picture;
    EXPECT_TRUE(wait_until(
        [&] {
            picture = screenshot("dashboard");
            return count_pixels(picture, DASHBOARD_BLUE, 10) > 10000;
        },
        20s));

    // Upper half: a link to a PDF download aimed at a new window; it goes to the default handler.
    click(200, 150);
    const std::string download = "http://127.0.0.1:" + port + "/quotes/7/pdf/download/";
    EXPECT_TRUE(hands_over(download)) << "handed over: " << read_file(root() / "handed-over");
    EXPECT_FALSE(has_line(record(), "GET /quotes/7/pdf/download/ HTTP/1.1"));

    // Lower half: window.open() of a local page; it loads in the main window.
    click(200, 550);
    EXPECT_TRUE(wait_until([&] { return has_line(record(), "GET /quotes/7/pdf HTTP/1.1"); }, 20s))
        << read_file(record());
    screenshot("preview");
    EXPECT_EQ(handed_over().size(), 1u);

    const auto pid = backend_pid(record());
    ASSERT_TRUE(pid);
    close_window(*window);
    const auto status = shell->wait_for_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(process_ended(*pid));
}

// Links the window cannot show itself go to the system's handler, and the page stays: a
// mail address, a page of another host and a phone number, clicked in the page itself.
TEST_F(ShellWindow, LinksTheWindowCannotShowGoToTheDefaultHandlerAndThePageStays) {
    ::setenv("FAKE_BACKEND_DASHBOARD", "links", 1);
    auto shell = start_shell(fake_backend_path());
    const auto window = wait_for_main_window(30s);
    ASSERT_TRUE(window) << read_file(root() / "shell.log");
    ASSERT_TRUE(wait_until([&] { return has_line(record(), "GET /dashboard HTTP/1.1"); }, 40s))
        << read_file(record());
    std::filesystem::path picture;
    const auto links_shown = [&](const std::string& name) {
        return shows(name, LINKS_GREEN, 100000, 20s, picture);
    };
    ASSERT_TRUE(links_shown("links")) << picture;
    const auto requests_before = read_lines(record());

    const struct {
        int y;
        std::string url;
    } links[] = {{100, "mailto:info@example.com"},
                 {350, "https://www.example.ch/agb"},
                 {600, "tel:+41441234567"}};
    for (const auto& link : links) {
        click(400, link.y);
        EXPECT_TRUE(hands_over(link.url))
            << link.url << "; handed over: " << read_file(root() / "handed-over");
        // Still the same page: painted as before, and nothing else was asked of the backend.
        EXPECT_TRUE(links_shown("links-after-" + link.url.substr(0, link.url.find(':'))))
            << link.url << ": " << picture;
        EXPECT_EQ(read_lines(record()), requests_before) << link.url;
    }
    EXPECT_EQ(handed_over().size(), 3u) << read_file(root() / "handed-over");

    close_window(*window);
    const auto status = shell->wait_for_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Every file of the folder and its sub-folders, by path relative to it.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The customer exports (links with `download`) go where the invoice PDF goes: to the
// default handler; a file the page makes itself is saved where the user says. Nothing lands
// in a folder unasked.
TEST_F(ShellWindow, EveryDownloadGoesToTheDefaultHandlerOrWhereTheUserSays) {
    ::setenv("FAKE_BACKEND_DASHBOARD", "exports", 1);
    auto shell = start_shell(fake_backend_path());
    const auto window = wait_for_main_window(30s);
    ASSERT_TRUE(window) << read_file(root() / "shell.log");
    ASSERT_TRUE(wait_until([&] { return has_line(record(), "GET /dashboard HTTP/1.1"); }, 40s))
        << read_file(record());
    const auto origin = "http://127.0.0.1:" + backend_port(record());
    std::filesystem::path picture;
    const auto exports_shown = [&](const std::string& name) {
        return shows(name, DASHBOARD_BLUE, 100000, 60s, picture);
    };
    ASSERT_TRUE(exports_shown("exports")) << picture;

    // The page's quarters, from the top: JSON, CSV (both `download`), the PDF, the note.
    const struct {
        int y;
        std::string path;
    } handed[] = {{90, "/customers/export"},
                  {270, "/customers/export.csv"},
                  {450, "/invoices/3/pdf/download"}};
    for (const auto& link : handed) {
        click(400, link.y);
        EXPECT_TRUE(hands_over(origin + link.path))
            << link.path << "; handed over: " << read_file(root() / "handed-over");
        EXPECT_TRUE(exports_shown("after-" + link.path.substr(link.path.rfind('/') + 1)))
            << link.path << ": the page must stay; " << picture;
    }
    EXPECT_EQ(handed_over().size(), 3u) << read_file(root() / "handed-over");

    // A file the page made cannot be fetched again: the save dialog asks where it goes.
    const std::string dialog_title = "Speichern unter";
    click(400, 630);
    auto dialog = wait_for_window(dialog_title, 30s);
    ASSERT_TRUE(dialog) << "no save dialog; " << read_file(root() / "shell.log");
    screenshot("save-dialog");
    press_keys("Escape");  // cancelled: nothing is written
    EXPECT_TRUE(wait_for_window_gone(dialog_title, 20s));
    click(400, 630);
    dialog = wait_for_window(dialog_title, 30s);
    ASSERT_TRUE(dialog) << "no save dialog the second time";
    press_keys("Return");  // the suggested name in the suggested folder
    const auto saved = root() / "home" / "notiz.txt";
    EXPECT_TRUE(wait_until([&] { return read_file(saved) == "Notiz aus der Seite"; }, 20s))
        << "not saved where the dialog said: " << ::testing::PrintToString(files_in(root()));
    EXPECT_TRUE(wait_for_window_gone(dialog_title, 20s));
    EXPECT_EQ(files_in(root() / "home"), std::vector<std::string>{"notiz.txt"});
    EXPECT_EQ(handed_over().size(), 3u) << read_file(root() / "handed-over");

    close_window(*window);
    const auto status = shell->wait_for_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Alt+Left and the mouse's back button go back, Alt+Right and its forward button forward.
TEST_F(ShellWindow, AltArrowsAndTheMouseButtonsGoBackAndForward) {
    auto shell = start_shell(fake_backend_path());
    const auto window = wait_for_main_window(30s);
    ASSERT_TRUE(window) << read_file(root() / "shell.log");
    ASSERT_TRUE(wait_until([&] { return has_line(record(), "GET /dashboard HTTP/1.1"); }, 40s))
        << read_file(record());
    std::filesystem::path picture;
    // A loaded machine may take long for the first paint; each wait ends once the page shows.
    auto dashboard_shown = [&](const std::string& name) {
        return wait_until(
            [&] {
                picture = screenshot(name);
                return count_pixels(picture, DASHBOARD_BLUE, 10) > 10000;
            },
            60s);
    };
    auto page_shown = [&](const std::string& name) {
        return wait_until(
            [&] {
                picture = screenshot(name);
                return count_pixels(picture, DASHBOARD_BLUE, 10) < 100;
            },
            60s);
    };
    ASSERT_TRUE(dashboard_shown("dashboard")) << picture;
    click(200, 550);  // window.open() of a local page: it loads in the main window
    ASSERT_TRUE(page_shown("page")) << picture;

    const struct {
        std::string back, forward;
        std::function<void()> press_back, press_forward;
    } gestures[] = {
        {"alt-left", "alt-right", [&] { press_keys("alt+Left"); },
         [&] { press_keys("alt+Right"); }},
        {"mouse-back", "mouse-forward", [&] { press_button(8); }, [&] { press_button(9); }},
    };
    for (const auto& gesture : gestures) {
        gesture.press_back();
        EXPECT_TRUE(dashboard_shown(gesture.back)) << gesture.back << ": " << picture;
        gesture.press_forward();
        EXPECT_TRUE(page_shown(gesture.forward)) << gesture.forward << ": " << picture;
    }

    close_window(*window);
    const auto status = shell->wait_for_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A half-filled form loses nothing to Backspace: in the field it deletes, on the button it
// does nothing, and the form is sent with what was typed.
TEST_F(ShellWindow, BackspaceNeverLeavesAHalfFilledForm) {
    ::setenv("FAKE_BACKEND_DASHBOARD", "form", 1);
    auto shell = start_shell(fake_backend_path());
    const auto window = wait_for_main_window(30s);
    ASSERT_TRUE(window) << read_file(root() / "shell.log");
    ASSERT_TRUE(wait_until([&] { return has_line(record(), "GET /dashboard HTTP/1.1"); }, 40s))
        << read_file(record());
    std::filesystem::path picture;
    const auto shows = [&](const std::string& name, unsigned colour) {
        return wait_until(
            [&] {
                picture = screenshot(name);
                return count_pixels(picture, colour, 10) > 10000;
            },
            60s);
    };
    ASSERT_TRUE(shows("dashboard", DASHBOARD_BLUE)) << picture;
    click(400, 300);  // the link to the form
    ASSERT_TRUE(shows("form", FORM_BUTTON)) << picture;

    click(400, 150);  // into the field
    type_text("Muster AGx");
    press_keys("BackSpace");  // deletes the x
    press_keys("Tab");        // the focus moves to the button
    press_keys("BackSpace");
    press_keys("BackSpace");
    // Nothing may happen now; the window is watched for a while to see that nothing does.
    for (int look = 0; look < 6; ++look) {
        std::this_thread::sleep_for(250ms);
        picture = screenshot("after-backspace");
        EXPECT_GT(count_pixels(picture, FORM_BUTTON, 10), 10000) << "the form is gone: " << picture;
        EXPECT_LT(count_pixels(picture, DASHBOARD_BLUE, 10), 100) << "went back: " << picture;
    }
    EXPECT_FALSE(has_line(record(), "GET /customers/saved?name=Muster+AG HTTP/1.1"));

    press_keys("Return");  // the button sends the form as it stands
    EXPECT_TRUE(wait_until(
        [&] { return has_line(record(), "GET /customers/saved?name=Muster+AG HTTP/1.1"); }, 20s))
        << read_file(record());
    EXPECT_TRUE(shows("saved", SAVED_PURPLE)) << picture;
    press_keys("alt+Left");
    EXPECT_TRUE(shows("back-to-form", FORM_BUTTON)) << picture;
    press_keys("alt+Left");
    EXPECT_TRUE(shows("back-to-dashboard", DASHBOARD_BLUE)) << picture;

    close_window(*window);
    const auto status = shell->wait_for_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ShellWindow, SecondStartHandsOverAndStartsNoBackend) {
    auto first = start_shell(fake_backend_path());
    const auto window = wait_for_main_window(30s);
    ASSERT_TRUE(window) << read_file(root() / "shell.log");
    ASSERT_TRUE(wait_until([&] { return has_line(record(), "GET /dashboard HTTP/1.1"); }, 40s));

    // The key is the user and the display: a start without XDG_RUNTIME_DIR (a plain
    // terminal, a service) finds the running instance all the same.
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    auto second = start_shell(fake_backend_path(), "second.log");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto status = second->wait_for_exit(20s);
    ASSERT_TRUE(status) << read_file(root() / "second.log");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(lines_starting(record(), "start ").size(), 1u) << "a second backend was started";
    EXPECT_FALSE(first->wait_for_exit(500ms)) << "the first instance must keep running";
    EXPECT_TRUE(wait_for_main_window(5s));
    screenshot("after-second-start");
}

// The real backend: runs once it answers its health route; the placeholder exits at once.
TEST_F(ShellWindow, RealBackendShowsItsFirstPage) {
    if (const auto missing = real_backend_missing()) ZELMO_SERVER_MISSING(*missing);
    auto shell = start_shell(ZELMO_BACKEND_BINARY);
    const auto window = wait_for_main_window(30s);
    ASSERT_TRUE(window) << read_file(root() / "shell.log");

    // The backend's port is on its command line.
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                const auto name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                std::ifstream stat(entry.path() / "stat");
                std::string text((std::istreambuf_iterator<char>(stat)), {});
                const auto close = text.rfind(')');
                if (close == std::string::npos) continue;
                std::istringstream rest(text.substr(close + 2));
                char state;
                pid_t parent;
                rest >> state >> parent;
                if (parent != shell->pid()) continue;
                const auto cmdline = read_file(entry.path() / "cmdline");
                const auto at = cmdline.find(std::string("--port\0", 7));
                if (at != std::string::npos) port = std::stoi(cmdline.substr(at + 7));
            }
            return port.has_value();
        },
        20s));
    ASSERT_TRUE(wait_until([&] { return probe_health(*port); }, 60s));
    // Wait until the web view has painted a backend page; nothing is asserted on time.
    std::filesystem::path picture;
    EXPECT_TRUE(wait_until(
        [&] {
            picture = screenshot("real-backend");
            return count_pixels(picture, BACKEND_ACCENT, 10) > 1000;
        },
        30s))
        << "no backend page on " << picture;
    // The start-up error is a block of red text (hundreds of pixels); a backend page may
    // hold a few red pixels of its own, such as the mark of a required field.
    EXPECT_LE(count_pixels(picture, ERROR_RED, 20), 200) << "the start-up error is shown";
    EXPECT_FALSE(shell->wait_for_exit(0ms));

    close_window(*window);
    ASSERT_TRUE(shell->wait_for_exit(20s));
    EXPECT_FALSE(probe_health(*port)) << "the backend still answers after the shell exited";
}

}  // namespace
}  // namespace zelmo::shell::testing
