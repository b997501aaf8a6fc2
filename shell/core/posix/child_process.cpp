/*
 * Starts a side program by fork and exec, drains its output on a thread and ends it on request.
 * start() makes the pipes, forks and waits until the child reports an error or the report pipe
 * closes, then hands the parent's pipe ends to the constructor. The drainer thread runs until both
 * streams close or terminate() wakes it through a pipe of its own. The destructor calls
 * terminate(), so the thread is joined before the members it uses go away.
 */
#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>

#include "core/system_error.h"

namespace zelmo::shell {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

bool make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* program, char* const argv[], pid_t parent, int input,
                             int output, int errors, int report) {
    // The death signal covers only a parent that dies after this call; comparing getppid() with
    // the pid taken before the fork catches one that died earlier.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive exec; a blocked SIGTERM would make the polite
    // stop in terminate() useless.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // The copies made by dup2 lack the close-on-exec flag, so just these three stay open in the
    // program.
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(errors, STDERR_FILENO) < 0) {
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    }
    ::execv(program, argv);
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

Outcome<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args) {
    using Result = Outcome<std::unique_ptr<ChildProcess>>;
    const std::string program_text = program.string();
    std::vector<std::string> argument_texts;
    argument_texts.push_back(program_text);
    argument_texts.insert(argument_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into argument_texts, which must not change from here on. All of it is built
    // before the fork, since the child may not allocate memory.
    for (auto& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    Pipe input, output, errors, report;
    if (!make_pipe(input) || !make_pipe(output) || !make_pipe(errors) || !make_pipe(report)) {
        return Result::failed(system_error_text(errno));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return Result::failed(system_error_text(errno));
    if (pid == 0) {
        exec_child(program_text.c_str(), argv.data(), parent, input.read.get(), output.write.get(),
                   errors.write.get(), report.write.get());
    }
    // The parent must drop its copies of the child's ends, or the reads on report, output and
    // errors would never see the end of the stream.
    input.read.reset();
    output.write.reset();
    errors.write.reset();
    report.write.reset();

    // The report pipe closes on a successful exec; otherwise it carries the errno.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report.read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        // Collects the child that failed to exec, so that no zombie remains.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Result::failed(system_error_text(error));
    }
    return Result::ok(std::unique_ptr<ChildProcess>(new ChildProcess(
        pid, std::move(input.write), std::move(output.read), std::move(errors.read))));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd input, UniqueFd output, UniqueFd errors)
    : pid_(pid), input_(std::move(input)) {
    int fds[2];
    // Made before the thread starts, because drain() polls the read end from the beginning.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
    }
    drainer_ = std::thread([this, out = std::move(output), err = std::move(errors)]() {
        drain(out.get(), err.get());
    });
}

ChildProcess::~ChildProcess() { terminate(); }

void ChildProcess::drain(int output, int errors) {
    std::array<pollfd, 3> watched{
        {{output, POLLIN, 0}, {errors, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}}};
    std::array<char, 65536> sink;
    while (watched[0].fd >= 0 || watched[1].fd >= 0) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A wake-up ends the loop at once, even if output is still waiting to be read.
        if (watched[2].revents != 0) return;
        for (std::size_t i = 0; i < 2; ++i) {
            // A closed pipe may report only POLLHUP, so any event leads to a read, which then
            // returns 0.
            if (watched[i].fd < 0 || watched[i].revents == 0) continue;
            const ssize_t got = ::read(watched[i].fd, sink.data(), sink.size());
            if (got > 0 && i == 1)
                errors_->add(std::string_view(sink.data(), static_cast<std::size_t>(got)));
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                // poll ignores negative descriptors, so the other stream is still watched without
                // this one waking it again and again.
                watched[i].fd = -1;
                if (i == 1) errors_->close();
            }
        }
    }
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
    // Once the program is reaped its pid may be given to another process, so a second call must
    // not send signals.
    if (!ended_) {
        ended_ = true;
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + grace;
        bool reaped = false;
        while (!reaped) {
            const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
            // An error other than EINTR, such as ECHILD, means there is nothing left to wait for.
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                reaped = true;
            } else if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
                }
                reaped = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        input_.reset();
    }
    if (drainer_.joinable()) {
        // A grandchild may still hold the pipes open; the drainer must not wait for it.
        if (wake_write_.valid()) (void)!::write(wake_write_.get(), "x", 1);
        drainer_.join();
    }
}

}  // namespace zelmo::shell
