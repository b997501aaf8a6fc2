/*
 * Gives the shell's tests their scaffolding: temporary folders, file access, polling, a scripted
 * TCP server and a child process runner. ScriptedServer plays its script on a thread of its own,
 * and a pipe interrupts its waits for a client and between steps so that the destructor can end
 * it; the recorded request passes between threads under a mutex. TestProcess forks and execs a
 * program, then uses one flag to remember that the child was reaped, which both waiting and
 * killing respect.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace zelmo::shell::testing {

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "zelmo-shell-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing, which inside a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A missing file gives an empty list, so a test can read a record before its writer has created
// it.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once, even with a time-out of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

ScriptedServer::ScriptedServer(std::vector<Step> script) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    // sin_port stays 0, which lets the system choose a free port; getsockname then writes the
    // chosen one back into address.
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    int fds[2];
    // Nobody reads the byte the destructor writes into this pipe, so the read end stays readable
    // and every later poll on it returns at once.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);

    thread_ = std::thread([this, script = std::move(script)] {
        // Serves as the pause between steps too: it sleeps for the time-out unless the wake pipe
        // ends it early, and returns true only in that case. A time-out of -1 waits without limit.
        const auto stopped = [this](std::chrono::milliseconds timeout) {
            pollfd wake{wake_read_.get(), POLLIN, 0};
            return ::poll(&wake, 1, static_cast<int>(timeout.count())) > 0;
        };
        // Watching the pipe along with the listener lets the thread end when no client ever
        // connects.
        pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(ready, 2, -1) <= 0 || ready[1].revents != 0) return;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char buffer[1024];
        // A request may arrive in several reads; the blank line marks the end of its headers. A
        // client that closes early leaves whatever came so far.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        {
            // The request is stored before the first step is sent, so a client that has received a
            // reply finds it complete in request().
            std::lock_guard lock(mutex_);
            request_ = request;
        }
        for (const auto& step : script) {
            if (stopped(step.pause)) return;
            (void)!::send(connection.get(), step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
        }
        // Holds the connection open after the last step, so the client sees no end of stream until
        // the server is destroyed.
        stopped(std::chrono::milliseconds(-1));
    });
}

ScriptedServer::~ScriptedServer() {
    (void)!::write(wake_write_.get(), "x", 1);
    // The thread uses the descriptors, the mutex and the request, so it has to finish before these
    // members are destroyed.
    thread_.join();
}

std::string ScriptedServer::request() {
    std::lock_guard lock(mutex_);
    return request_;
}

TestProcess::TestProcess(const std::vector<std::string>& argv, const std::filesystem::path& output,
                         const std::map<std::string, std::string>& environment) {
    std::vector<std::string> texts = argv;
    // The pointers lead into texts, which must stay unchanged until execv; execv also needs the
    // closing null pointer.
    std::vector<char*> args;
    for (auto& text : texts) args.push_back(text.data());
    args.push_back(nullptr);
    const std::string output_text = output.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Nothing a test starts outlives it, even when the test itself dies.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The final 1 lets these values replace variables inherited from the test.
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        const int log = ::open(output_text.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

TestProcess::~TestProcess() { kill_now(); }

std::optional<int> TestProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    // The status can be collected only once; a call after that, or after kill_now, returns nullopt
    // immediately.
    if (reaped_) return std::nullopt;
    std::optional<int> result;
    wait_until(
        [&] {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child still runs, so the polling goes on.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                result = status;
            }
            return reaped_;
        },
        timeout);
    return result;
}

void TestProcess::kill_now() {
    // Once reaped, the number may belong to another process, so it must not be signalled again.
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

bool process_ended(pid_t pid) {
    // Signal 0 delivers nothing and only checks the pid. A zombie still passes this check, hence
    // the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the program name in parentheses, and that name may itself contain
    // ")". In "42 (a) b) Z 1" the last ")" is the right one, and Z stands two characters after it.
    // Text without any ")" means the entry vanished in between, which counts as ended.
    const auto close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

const char* fake_backend_path() { return ZELMO_FAKE_BACKEND; }

}  // namespace zelmo::shell::testing
