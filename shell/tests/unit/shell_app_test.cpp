/*
 * Runs the shell against a fake window platform and a fake backend program that is steered through
 * environment variables. The shell hands work to the platform's queue, run_until executes it on
 * the test's thread, and the assertions then read what the platform recorded. Environment and
 * platform fields have to be set before setup_app, because the start reads them there. The
 * platform is declared before the shell that refers to it, so it is destroyed after it. Between
 * them the tests follow a start to the dashboard, to an error text or to an exit, and then the
 * routing of addresses.
 */
#include "core/shell_app.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/error_tail.h"
#include "core/startup_error.h"
#include "support/test_support.h"

namespace zelmo::shell {
namespace {

using namespace std::chrono_literals;
using testing::read_lines;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

// Records what the shell asks of the window framework; posted work waits in a queue
// until the test runs it, as an event loop would.
class FakePlatform final : public Platform {
  public:
    int run(ShellEvents&) override { return 0; }
    Outcome<bool> create_main_window() override {
        // The failure is returned before anything is recorded, so a window that could not be made
        // leaves no "create" in calls.
        if (window_error) return Outcome<bool>::failed(*window_error);
        calls.push_back("create");
        return Outcome<bool>::ok(true);
    }
    void show_main_window() override { calls.push_back("show"); }
    void focus_main_window() override { calls.push_back("focus"); }
    void load_in_main_window(const std::string& url) override { loaded.push_back(url); }
    void evaluate_in_start_page(const std::string& script) override { scripts.push_back(script); }
    void open_with_default_handler(const std::string& url) override { opened.push_back(url); }
    void post_to_event_loop(std::function<void()> work) override {
        // The lock allows posting from a thread other than the one that drains the queue in
        // run_until.
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    Outcome<std::filesystem::path> backend_program_path() override {
        return Outcome<std::filesystem::path>::ok(backend);
    }
    std::optional<std::string> backend_log_path() override { return log_path; }

    // Runs posted work until the condition holds.
    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        // Posted work runs only inside this call. A test that uses plain wait_until instead leaves
        // the work queued.
        return wait_until(
            [&] {
                std::deque<std::function<void()>> work;
                {
                    std::lock_guard lock(mutex_);
                    // The swap empties the queue under the lock, and the tasks run after the lock
                    // is released. A task that posts again would otherwise lock the same
                    // non-recursive mutex twice; this way its new work waits for the next round.
                    work.swap(posted_);
                }
                // Tasks run before the condition is checked, so the condition already sees what
                // they recorded.
                for (auto& task : work) task();
                return condition();
            },
            timeout);
    }

    std::filesystem::path backend = testing::fake_backend_path();
    std::optional<std::string> log_path;
    std::optional<std::string> window_error;
    // The mutex does not cover these lists. Work that goes through the queue fills them on the
    // thread that calls run_until, which is also the thread that reads them.
    std::vector<std::string> calls, loaded, scripts, opened;

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

// Sets a variable for the whole process and removes it at the end of the scope. An earlier value
// is not restored: the variable is unset afterwards. Only the name's pointer is kept, so the name
// must outlive the object, as a string literal does.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() { ::unsetenv(name_); }

  private:
    const char* name_;
};

// Takes the process id from the first "start " line of the record: "start 4711" gives 4711, since
// the prefix is six characters long. Without such a line there is no value, which lets callers
// poll until the backend has reported itself. Text after the prefix that is not a number makes
// std::stoi throw.
std::optional<pid_t> started_pid(const std::filesystem::path& record) {
    for (const auto& line : read_lines(record)) {
        if (line.starts_with("start ")) return std::stoi(line.substr(6));
    }
    return std::nullopt;
}

TEST(Shell, LoadsTheDashboardOnTheBackendsPortOnceHealthy) {
    TempDir folder;
    const auto record = folder.path() / "record";
    ScopedEnvironment recording("FAKE_BACKEND_RECORD", record.string());
    ScopedEnvironment delay("FAKE_BACKEND_DELAY_MS", "300");
    FakePlatform platform;
    Shell shell(platform);

    ASSERT_TRUE(shell.setup_app());
    // Checked before any posted work has run, so the window must be created and shown within
    // setup_app and not wait for the backend.
    EXPECT_EQ(platform.calls, (std::vector<std::string>{"create", "show"}));
    ASSERT_TRUE(platform.run_until([&] { return !platform.loaded.empty(); }, 20s));

    std::string port;
    for (const auto& line : read_lines(record)) {
        // The port is taken from the backend's own record instead of being fixed here: "listening
        // 5123" gives "5123", and the expected address then ends in ":5123/dashboard".
        if (line.starts_with("listening ")) port = line.substr(10);
    }
    EXPECT_EQ(platform.loaded, std::vector<std::string>{"http://127.0.0.1:" + port + "/dashboard"});
    EXPECT_TRUE(platform.scripts.empty());
}

TEST(Shell, MissingBackendShowsTheErrorAtOnceWithTheLogTail) {
    TempDir folder;
    const auto log = folder.path() / "zelmo-zavovez.log";
    write_file(log, "erste\nzweite \"Zeile\"\n");
    FakePlatform platform;
    // Nothing exists under this path in the fresh folder, so starting the program fails with the
    // system's "no such file" error.
    platform.backend = folder.path() / "zelmo_backend";
    platform.log_path = log.string();
    {
        // The inner scope destroys the shell before the last check, so that check also covers
        // anything its destruction might load.
        Shell shell(platform);
        ASSERT_TRUE(shell.setup_app());
        // There is no run_until here: the script must have been evaluated before setup_app
        // returned. The setup still counts as successful, because the window exists and can show
        // the error.
        ASSERT_EQ(platform.scripts.size(), 1u);
        // The expected text is the encoded script, so line feeds and quotes appear as escapes. The
        // log's final line feed is gone, and its two lines stand last.
        EXPECT_EQ(
            platform.scripts[0],
            "window.showStartupError(\"No such file or directory (os error 2)\\n\\nDetails: " +
                log.string() +
                "\\n\\nLetzte Backend-Meldungen:\\nerste\\nzweite \\\"Zeile\\\"\");");
        shell.handle_run_event(RunEvent::ExitRequested);  // nothing to terminate
    }
    EXPECT_TRUE(platform.loaded.empty());
}

TEST(Shell, BackendThatNeverAnswersShowsTheTimeOutAndRunsUntilExit) {
    TempDir folder;
    const auto record = folder.path() / "record";
    ScopedEnvironment recording("FAKE_BACKEND_RECORD", record.string());
    ScopedEnvironment silent("FAKE_BACKEND_MODE", "silent");
    FakePlatform platform;
    // The short wait keeps the test quick; the 20 seconds below only limit how long a failing run
    // takes.
    Shell shell(platform, ShellOptions{1500ms});

    ASSERT_TRUE(shell.setup_app());
    ASSERT_TRUE(platform.run_until([&] { return !platform.scripts.empty(); }, 20s));
    // No log path is set on the platform, so the message stands alone without a details part.
    EXPECT_EQ(platform.scripts[0], startup_error_script(BACKEND_NOT_ANSWERING));
    EXPECT_TRUE(platform.loaded.empty());

    const auto pid = started_pid(record);
    ASSERT_TRUE(pid);
    // Running out of time only shows the error. The backend goes on running until the exit event.
    EXPECT_FALSE(testing::process_ended(*pid));
    shell.handle_run_event(RunEvent::ExitRequested);
    // Checked without waiting, so the handler has to have ended the process by the time it
    // returns.
    EXPECT_TRUE(testing::process_ended(*pid));
    shell.handle_run_event(RunEvent::Exit);  // the second event finds nothing to do
}

// A backend that cannot start says why on standard error and ends: the start page shows
// its reason at once, not only the time-out after the whole wait.
TEST(Shell, ABackendThatEndsAtTheStartShowsItsOwnReasonAtOnce) {
    TempDir folder;
    ScopedEnvironment exiting("FAKE_BACKEND_MODE", "exit");
    std::string noise;
    // Thirty lines ahead of the real reason make the output longer than the tail that is kept, so
    // the cut is tested too.
    for (int i = 0; i < 30; ++i) noise += "Zeile " + std::to_string(i) + "\n";
    // The trailing CRLF and the blank line after it must neither show up in the reason nor use up
    // one of the kept lines.
    ScopedEnvironment errors("FAKE_BACKEND_ERRORS",
                             noise +
                                 "Port 8004 auf 127.0.0.1 kann nicht belegt werden: Address "
                                 "already in use. Läuft ZELMO Zavovez bereits?\r\n\n");
    FakePlatform platform;
    // The path is known but no file is there, which is why the expected text below gets no path.
    platform.log_path = (folder.path() / "fehlt.log").string();
    // Far longer than any test waits: only the backend's end can finish the wait.
    Shell shell(platform, ShellOptions{std::chrono::hours(1)});

    ASSERT_TRUE(shell.setup_app());
    ASSERT_TRUE(platform.run_until([&] { return !platform.scripts.empty(); }, 20s));
    std::string reason;
    // The reason line takes one of the ERROR_TAIL_LINES places, so one noise line fewer remains.
    // With a limit of 12, for example, the loop would run from 19 to 29 and give 11 lines.
    for (int i = 30 - static_cast<int>(ERROR_TAIL_LINES) + 1; i < 30; ++i)
        reason += "Zeile " + std::to_string(i) + "\n";
    reason +=
        "Port 8004 auf 127.0.0.1 kann nicht belegt werden: Address already in use. Läuft "
        "ZELMO Zavovez bereits?";
    // The log it never wrote is not named.
    EXPECT_EQ(platform.scripts[0], startup_error_script(startup_details_text(
                                       BACKEND_NOT_ANSWERING, std::nullopt, std::nullopt, reason)));
    // The comparison above builds its expectation with startup_details_text itself. These two
    // searches check the headings without relying on that function.
    EXPECT_NE(platform.scripts[0].find("Meldung des Backends:"), std::string::npos);
    EXPECT_EQ(platform.scripts[0].find("Details: "), std::string::npos);
    EXPECT_TRUE(platform.loaded.empty());
    shell.handle_run_event(RunEvent::ExitRequested);
}

// A backend whose data folder cannot be made says so on standard error and writes no log:
// the start page shows its reason in German and names no log file.
TEST(Shell, ABackendWithoutItsDataFolderShowsItsReasonInGermanAndNoLog) {
    TempDir folder;
    ScopedEnvironment exiting("FAKE_BACKEND_MODE", "exit");
    ScopedEnvironment errors(
        "FAKE_BACKEND_ERRORS",
        "Die Protokolldatei kann nicht geöffnet werden\n"
        "std::filesystem::__cxx11::filesystem_error: filesystem error: cannot create "
        "directories: Not a directory [/d/ZELMO/Zavovez/logs]\n");
    FakePlatform platform;
    platform.log_path = (folder.path() / "logs" / "zelmo-zavovez.log").string();
    Shell shell(platform, ShellOptions{std::chrono::hours(1)});

    ASSERT_TRUE(shell.setup_app());
    ASSERT_TRUE(platform.run_until([&] { return !platform.scripts.empty(); }, 20s));
    // Written out in full, so translation, composition and encoding are checked together. The path
    // moves from the brackets into the German sentence, while the system's "Not a directory"
    // stays.
    EXPECT_EQ(platform.scripts[0],
              "window.showStartupError(\"Das lokale ZELMO-Zavovez-Backend antwortet nicht."
              "\\n\\nMeldung des Backends:\\nDie Protokolldatei kann nicht geöffnet werden\\n"
              "Der Ordner /d/ZELMO/Zavovez/logs kann nicht angelegt werden: Not a directory\");");
    shell.handle_run_event(RunEvent::ExitRequested);

    // Once the log exists, it is named, with its lines.
    write_file(platform.log_path.value(), "eine Zeile\n");
    FakePlatform later;
    later.log_path = platform.log_path;
    // A program that does not exist fails within setup_app, so the second shell gives its script
    // without a wait.
    later.backend = folder.path() / "fehlt";
    Shell again(later);
    ASSERT_TRUE(again.setup_app());
    ASSERT_EQ(later.scripts.size(), 1u);
    // Only the end of the script is searched for, because the launch error comes first. The
    // closing quote in the pattern shows that nothing follows the log line.
    EXPECT_NE(later.scripts[0].find("\\n\\nDetails: " + *later.log_path +
                                    "\\n\\nLetzte Backend-Meldungen:\\neine Zeile\""),
              std::string::npos)
        << later.scripts[0];
}

TEST(Shell, ExitDuringTheWaitEndsTheBackendAndLoadsNothing) {
    TempDir folder;
    const auto record = folder.path() / "record";
    ScopedEnvironment recording("FAKE_BACKEND_RECORD", record.string());
    ScopedEnvironment silent("FAKE_BACKEND_MODE", "silent");
    FakePlatform platform;
    Shell shell(platform);

    ASSERT_TRUE(shell.setup_app());
    // Waits for the process id, because the check after the exit needs it. Plain wait_until runs
    // no posted work, so whatever the shell has queued is still pending when the exit comes.
    ASSERT_TRUE(wait_until([&] { return started_pid(record).has_value(); }, 10s));
    shell.handle_run_event(RunEvent::ExitRequested);
    EXPECT_TRUE(testing::process_ended(*started_pid(record)));
    // The condition never holds, so this drains the queue for the full 300 ms. Work posted before
    // or shortly after the exit gets its chance to run and must load or show nothing.
    platform.run_until([] { return false; }, 300ms);
    EXPECT_TRUE(platform.loaded.empty());
    EXPECT_TRUE(platform.scripts.empty());
}

TEST(Shell, WindowFailureFailsTheSetupBeforeAnyBackendStarts) {
    TempDir folder;
    const auto record = folder.path() / "record";
    ScopedEnvironment recording("FAKE_BACKEND_RECORD", record.string());
    FakePlatform platform;
    platform.window_error = "kein Fenster";
    Shell shell(platform);
    const auto result = shell.setup_app();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "kein Fenster");
    // The record is the trace a started backend would leave; its absence shows that the window
    // comes first.
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(Shell, RoutesNewWindowsAndDownloads) {
    FakePlatform platform;
    Shell shell(platform);
    // Routing needs no setup_app. Of these three addresses the first is loaded, the second is
    // opened outside, and the third leaves no trace in either list.
    shell.handle_new_window("http://127.0.0.1:5000/quotes/1/pdf");
    shell.handle_new_window("http://127.0.0.1:5000/quotes/1/pdf/download");
    shell.handle_new_window("file:///etc/passwd");
    EXPECT_EQ(shell.handle_download("GET", "http://127.0.0.1:5000/x.csv"),
              DownloadAction::OpenWithDefaultHandler);
    // What the handler cannot fetch again is not handed to it.
    EXPECT_EQ(shell.handle_download("GET", "blob:http://127.0.0.1:5000/1"),
              DownloadAction::AskWhereToSave);
    // In-window navigations: the window follows only to what it shows itself.
    EXPECT_EQ(shell.handle_navigation("GET", "http://127.0.0.1:5000/customers"),
              NavigationAction::Show);
    EXPECT_EQ(shell.handle_navigation("GET", "mailto:info@example.com"),
              NavigationAction::OpenWithDefaultHandler);
    EXPECT_EQ(shell.handle_navigation("GET", "file:///etc/passwd"), NavigationAction::Drop);
    shell.focus_main_window();
    // The customers page is missing here although its answer was Show: the window carries on with
    // that navigation itself, and a second load is not requested.
    EXPECT_EQ(platform.loaded, std::vector<std::string>{"http://127.0.0.1:5000/quotes/1/pdf"});
    // The handlers act as well as answer. The CSV download and the mail address were already
    // passed on when their calls returned, in the order of the calls.
    EXPECT_EQ(platform.opened,
              (std::vector<std::string>{"http://127.0.0.1:5000/quotes/1/pdf/download",
                                        "http://127.0.0.1:5000/x.csv", "mailto:info@example.com"}));
    EXPECT_EQ(platform.calls, std::vector<std::string>{"focus"});
}

}  // namespace
}  // namespace zelmo::shell
