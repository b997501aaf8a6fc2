// The Win32 layer against real processes, pipes, sockets, named objects and the registry;
// run under Wine by scripts/run-win32-tests.
#include <windows.h>

#include <shellapi.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/child_process.h"
#include "core/health.h"
#include "core/local_port.h"
#include "core/system_error.h"
#include "platform/win32/default_handler.h"
#include "platform/win32/single_instance.h"
#include "platform/win32/wide_text.h"
#include "tests/check.h"

using namespace zelmo::shell;
using namespace zelmo::shell::win32;

namespace {

// Taken from the program file and not from the current folder, so the tests can be started from
// anywhere.
std::filesystem::path own_folder() {
    std::array<wchar_t, MAX_PATH> path{};
    ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return std::filesystem::path(path.data()).parent_path();
}

std::filesystem::path test_backend() {
    return own_folder() / L"zelmo_shell_win32_test_backend.exe";
}

// The process id keeps parallel runs apart. A file left under the same name is removed, or
// wait_for_file() would take its old text for a new result.
std::filesystem::path scratch_file(const std::wstring& name) {
    std::array<wchar_t, MAX_PATH> folder{};
    ::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    const auto path = std::filesystem::path(folder.data()) /
                      (name + L"-" + std::to_wstring(::GetCurrentProcessId()) + L".txt");
    std::filesystem::remove(path);
    return path;
}

// Polls every 50 ms until the file has content. An empty file counts as not ready, because the
// writer creates it before it writes.
std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                         std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            if (!text.str().empty()) return text.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Real time for wait_for_backend(): pause() sleeps the whole duration and has no path that returns
// false.
class RealClock : public WaitClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    bool pause(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
        return true;
    }
};

// The test backend compares the options by position and exits with 64 when their order or number
// differs.
std::vector<std::string> backend_arguments(std::uint16_t port) {
    return {"--host", LOOPBACK_ADDRESS, "--port", std::to_string(port)};
}

// Starts this program again with arguments; the handle of the new process.
HANDLE start_self(const std::vector<std::string>& args, const wchar_t* folder = nullptr) {
    std::array<wchar_t, MAX_PATH> self{};
    ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    std::wstring line = command_line(self.data(), args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant. A null folder makes the child inherit the current one.
    if (!::CreateProcessW(self.data(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder,
                          &startup, &started)) {
        return nullptr;
    }
    ::CloseHandle(started.hThread);
    // The caller owns this handle and has to close it.
    return started.hProcess;
}

// STILL_ACTIVE stands for a timeout, so a limit of 0 simply asks whether the process is running
// now. The handle needs the right to synchronise and to query.
DWORD exit_code_after(HANDLE process, DWORD milliseconds) {
    if (::WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(process, &code);
    return code;
}

// --launch PORT PIDFILE: a shell that starts the backend, reports its id and then hangs until
// it is killed, so only the job object can end the backend.
int act_as_launcher(const std::string& port, const std::string& pid_file) {
    // process stays in scope during the endless sleep below, so its destructor cannot be what ends
    // the backend.
    auto process = ChildProcess::start(
        test_backend(), backend_arguments(static_cast<std::uint16_t>(std::stoi(port))));
    if (!process) return 2;
    {
        // The temporary stream is closed at the end of the statement, so the id is in the file
        // before the sleep begins.
        std::ofstream(std::filesystem::path(to_wide(pid_file)), std::ios::binary)
            << process.value()->pid();
    }
    ::Sleep(INFINITE);
    return 0;
}

// --second-start KEY ARGS...: exits 0 after handing over, 3 when it became the first instance.
int act_as_second_start(const std::string& key) {
    // this_start() reads the whole command line, so the program name, --second-start and the key
    // are handed over as well.
    auto guard = SingleInstanceGuard::acquire(key, this_start(), [](HandOver) {});
    return guard == nullptr ? 0 : 3;
}

}  // namespace

TEST_CASE(
    "launch: both 1 MiB outputs are drained, the probe finds the backend, TerminateProcess ends "
    "it") {
    const auto port = reserve_local_port();
    REQUIRE(port.has_value());
    CHECK(!probe_health(port.value()));  // nothing listens yet

    auto process = ChildProcess::start(test_backend(), backend_arguments(port.value()));
    REQUIRE(process.has_value());
    // A handle of the test's own keeps the process object alive, so the exit code can be read
    // after the end and the id cannot pass to another process meanwhile.
    HANDLE watched = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                   process.value()->pid());
    REQUIRE(watched != nullptr);

    // The backend listens only after both of its outputs were taken off the pipes.
    RealClock clock;
    CHECK(wait_for_backend(std::chrono::seconds(20), clock,
                           [&] { return probe_health(port.value()); }));
    // Shows that the backend is still running after it answered, so the exit below comes from
    // terminate().
    CHECK_EQ(exit_code_after(watched, 0), static_cast<DWORD>(STILL_ACTIVE));

    process.value()->terminate();
    // The test backend's own error codes are 2 to 5 and 64, so 1 tells that it was ended from
    // outside.
    CHECK_EQ(exit_code_after(watched, 5000), 1UL);
    process.value()->terminate();  // a second stop does nothing
    CHECK(!probe_health(port.value()));
    ::CloseHandle(watched);
}

TEST_CASE("launch: a missing backend program gives the system's text for a missing file") {
    const auto process =
        ChildProcess::start(own_folder() / L"no-such-folder" / L"zelmo_backend.exe", {});
    REQUIRE(!process.has_value());
    // The folder is missing and not just the program, hence the path error and not
    // ERROR_FILE_NOT_FOUND.
    CHECK_EQ(process.error(), system_error_text(ERROR_PATH_NOT_FOUND));
}

TEST_CASE("system errors read as the system's message and ' (os error N)'") {
    // The last code is a socket error; it has to find its text in the same system table as the
    // file errors.
    for (const int code :
         {static_cast<int>(ERROR_FILE_NOT_FOUND), static_cast<int>(ERROR_ACCESS_DENIED),
          static_cast<int>(WSAEADDRINUSE)}) {
        const std::string text = system_error_text(code);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        // Proves that there is a message before the suffix and keeps the subtraction below from
        // wrapping.
        REQUIRE(text.size() > suffix.size());
        CHECK_EQ(text.substr(text.size() - suffix.size()), suffix);
        CHECK(text.find_first_of("\r\n") == std::string::npos);
    }
}

TEST_CASE("job object: the backend ends when the shell that started it is killed") {
    const auto port = reserve_local_port();
    REQUIRE(port.has_value());
    const auto pid_file = scratch_file(L"zelmo-launcher-pid");
    HANDLE launcher =
        start_self({"--launch", std::to_string(port.value()), to_utf8(pid_file.wstring())});
    REQUIRE(launcher != nullptr);
    const auto pid = wait_for_file(pid_file, std::chrono::seconds(20));
    // The launcher sleeps for ever, so it must be killed before REQUIRE leaves the case.
    if (!pid) ::TerminateProcess(launcher, 9);
    REQUIRE(pid.has_value());
    // Opened while the backend runs, so its end can be seen later; the terminate right is for the
    // clean-up at the end.
    HANDLE backend =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                      static_cast<DWORD>(std::stoul(*pid)));
    REQUIRE(backend != nullptr);
    // Serving: its output is written, so no broken pipe can end it once the launcher is gone.
    RealClock clock;
    CHECK(wait_for_backend(std::chrono::seconds(20), clock,
                           [&] { return probe_health(port.value()); }));
    // The backend must be alive just before the kill, or its end would prove nothing about the job
    // object.
    CHECK_EQ(exit_code_after(backend, 0), static_cast<DWORD>(STILL_ACTIVE));

    ::TerminateProcess(launcher, 9);  // a crash: no destructor of the shell runs
    // The exit code a job gives is not fixed here; any value other than STILL_ACTIVE passes.
    CHECK(exit_code_after(backend, 10000) != static_cast<DWORD>(STILL_ACTIVE));
    // Clean-up after a failed check, so that no backend stays behind and holds the port.
    if (exit_code_after(backend, 0) == static_cast<DWORD>(STILL_ACTIVE)) {
        ::TerminateProcess(backend, 9);
    }
    ::CloseHandle(backend);
    ::CloseHandle(launcher);
    std::filesystem::remove(pid_file);
}

TEST_CASE("command lines read back unchanged, argument by argument") {
    // Backslashes are literal unless a quote follows. "C:\Program Files\ZELMO\" needs quotes for
    // its space, so its last backslash must be doubled, or the closing quote would be read as part
    // of the argument. The empty entry gets lost unless it is written as a pair of quotes.
    const std::vector<std::string> table{"plain",
                                         "with space",
                                         "",
                                         "quote\"inside",
                                         "trailing\\",
                                         "two\\\\",
                                         "back\\\"quote",
                                         "C:\\Program Files\\ZELMO\\",
                                         "tab\there",
                                         "Zürich"};
    const std::wstring line = command_line(L"C:\\x y\\prog.exe", table);
    int count = 0;
    wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
    REQUIRE(parsed != nullptr);
    // Ten arguments and the program make 11; the loop below relies on that number when it reads
    // parsed[i + 1].
    REQUIRE(count == static_cast<int>(table.size()) + 1);
    CHECK_EQ(to_utf8(parsed[0]), std::string("C:\\x y\\prog.exe"));
    for (std::size_t i = 0; i < table.size(); ++i) CHECK_EQ(to_utf8(parsed[i + 1]), table[i]);
    ::LocalFree(parsed);
}

TEST_CASE("single instance: a second start hands over its arguments and folder and exits 0") {
    // The process id in the key keeps this test off the mutex and pipe of another run.
    const std::string key = "ch.zelmo.zavovez.test." + std::to_string(::GetCurrentProcessId());
    // These three are declared before guard and so destroyed after it. The guard's destructor
    // joins the listener thread, which means the callback cannot touch them once they are gone,
    // even when a REQUIRE throws.
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<HandOver> received;
    // Runs on the guard's listener thread, hence the lock around received.
    auto guard = SingleInstanceGuard::acquire(key, this_start(), [&](HandOver hand_over) {
        std::lock_guard lock(mutex);
        received = std::move(hand_over);
        arrived.notify_all();
    });
    REQUIRE(guard != nullptr);

    std::array<wchar_t, MAX_PATH> folder{};
    ::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    HANDLE second =
        start_self({"--second-start", key, "http://127.0.0.1/x y", "Zürich"}, folder.data());
    REQUIRE(second != nullptr);
    // 0 means that acquire() returned nullptr and 3 that the process became the first instance. A
    // hand-over that timed out also gives 0, so the wait below has to prove the arrival.
    CHECK_EQ(exit_code_after(second, 15000), 0UL);
    ::CloseHandle(second);
    {
        std::unique_lock lock(mutex);
        // The predicate covers a hand-over that arrived before the wait began as well as spurious
        // wake-ups.
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.has_value(); });
        REQUIRE(received.has_value());
        const auto& args = received->arguments;
        // The five are the program, --second-start, the key, the address and the name, so the
        // caller's own arguments start at index 3.
        REQUIRE(args.size() == 5);
        CHECK_EQ(args[1], std::string("--second-start"));
        CHECK_EQ(args[3], std::string("http://127.0.0.1/x y"));
        CHECK_EQ(args[4], std::string("Zürich"));
        const auto expected = std::filesystem::path(folder.data()).lexically_normal();
        const auto got =
            std::filesystem::path(to_wide(received->working_folder)).lexically_normal();
        // GetTempPathW ends its path in a backslash and the current folder usually has none;
        // appending an empty part gives both the same ending.
        CHECK_EQ(to_utf8((got / L"").wstring()), to_utf8((expected / L"").wstring()));
    }

    // Once the first instance has ended, the next start is the first again.
    guard.reset();
    auto next = SingleInstanceGuard::acquire(key, this_start(), [](HandOver) {});
    CHECK(next != nullptr);
}

TEST_CASE("single instance: a malformed or truncated hand-over is refused") {
    HandOver sample{{"zelmo_zavovez_desktop.exe", "a b"}, "C:\\Users\\x"};
    const std::string bytes = encode_hand_over(sample);
    HandOver back;
    REQUIRE(decode_hand_over(bytes, back));
    CHECK_EQ(back.working_folder, sample.working_folder);
    CHECK(back.arguments == sample.arguments);
    // In turn: the last argument is one byte short, a byte is left over, three bytes cannot hold a
    // length, and nothing at all. The explicit 3 keeps the zero bytes in the string.
    for (const std::string& bad : {bytes.substr(0, bytes.size() - 1), bytes + "x",
                                   std::string("\x01\x00\x00", 3), std::string()}) {
        HandOver ignored;
        CHECK(!decode_hand_over(bad, ignored));
    }
}

// The handler for http in the machine's classes of the private Wine prefix, put back after.
class HttpHandler {
  public:
    // Creates the key if needed, keeps its default value in previous_ and then writes command. On
    // failure key_ stays null and registered() false, so the destructor changes nothing.
    explicit HttpHandler(const std::wstring& command) {
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                              nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        std::array<wchar_t, 2048> old{};
        DWORD size = static_cast<DWORD>(old.size() * sizeof(wchar_t));
        if (::RegQueryValueExW(key_, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old.data()),
                               &size) == ERROR_SUCCESS) {
            previous_ = std::wstring(old.data());
        }
        registered_ = set(command);
    }
    ~HttpHandler() {
        if (key_ == nullptr) return;
        // Only the default value is put back or deleted; a key the constructor had to create
        // stays.
        if (previous_) {
            set(*previous_);
        } else {
            ::RegDeleteValueW(key_, nullptr);
        }
        ::RegCloseKey(key_);
    }
    bool registered() const { return registered_; }

  private:
    static constexpr const wchar_t* KEY = L"Software\\Classes\\http\\shell\\open\\command";
    bool set(const std::wstring& value) {
        // The size is in bytes and includes the terminator: three characters give (3 + 1) * 2 = 8.
        return ::RegSetValueExW(
                   key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    HKEY key_ = nullptr;
    // Empty when no value was read, which differs from a value that is an empty string.
    std::optional<std::wstring> previous_;
    bool registered_ = false;
};

TEST_CASE("default handler: ShellExecuteExW hands an http address to the registered handler") {
    const auto record = scratch_file(L"zelmo-default-handler");
    // The system puts the address in place of %1. The quotes keep it one argument, as the test
    // backend records only when it gets exactly --record, a file and a text.
    HttpHandler handler(quote_argument(test_backend().wstring()) + L" --record " +
                        quote_argument(record.wstring()) + L" \"%1\"");
    // Without our handler the address would reach the machine's real browser.
    REQUIRE(handler.registered());

    // Nothing has to listen on this port: the handler writes the address down and does not open
    // it.
    const std::string url = "http://127.0.0.1:8004/quotes/7/pdf/download";
    CHECK(open_with_default_handler(url));
    // Opening does not wait for the handler to finish, so the file is polled.
    const auto recorded = wait_for_file(record, std::chrono::seconds(15));
    CHECK(recorded.has_value());
    // Uses the value only if there is one, so the scratch file below is removed after a failure
    // too.
    if (recorded) CHECK_EQ(*recorded, url);
    std::filesystem::remove(record);
}

int main(int argc, char** argv) {
    // start_self() runs this same program, so the child roles are tested first; otherwise a child
    // would run the whole test suite again.
    if (argc == 4 && std::strcmp(argv[1], "--launch") == 0)
        return act_as_launcher(argv[2], argv[3]);
    // At least three, because the arguments to hand over follow the key; the role itself reads
    // only the key.
    if (argc >= 3 && std::strcmp(argv[1], "--second-start") == 0)
        return act_as_second_start(argv[2]);
    return zelmo::shell::win32::check::run_all(argc == 2 ? argv[1] : nullptr);
}
