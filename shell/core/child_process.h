#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error_tail.h"
#include "core/outcome.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>

#include "core/unique_fd.h"
#endif

namespace zelmo::shell {

// How long a side program may take to end after it was asked to stop.
inline constexpr std::chrono::seconds STOP_GRACE{3};

#ifdef _WIN32
using ProcessId = DWORD;
#else
using ProcessId = pid_t;
#endif

// A side program with piped standard streams. Its output is read on a thread of its own,
// so a chatty program never blocks on a full pipe: standard output is dropped, the latest
// of standard error kept (errors()). A crashed shell leaves
// nothing behind: on Linux the program gets SIGTERM when the thread that started it ends,
// on Windows it sits in a job object that ends with the shell's last handle.
class ChildProcess {
  public:
    // Starts program with args, the caller's environment and current folder. The failure
    // text is the system's error text.
    static Outcome<std::unique_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    ProcessId pid() const { return pid_; }

    // What the program wrote to standard error lately; closed once it has ended.
    const ErrorTail& errors() const { return *errors_; }

    // Ends the program and reaps it; does its work once. Linux asks with SIGTERM and kills
    // after grace; Windows has no polite request for a windowless program and calls
    // TerminateProcess with exit code 1 at once.
    void terminate(std::chrono::milliseconds grace = STOP_GRACE);

  private:
#ifdef _WIN32
    ChildProcess(const PROCESS_INFORMATION& started, HANDLE job, HANDLE input, HANDLE output,
                 HANDLE errors);

    ProcessId pid_;
    bool ended_ = false;
    std::shared_ptr<ErrorTail> errors_ = std::make_shared<ErrorTail>();
    HANDLE process_;
    HANDLE job_;
    HANDLE input_;
    std::thread output_drainer_;
    std::thread errors_drainer_;
#else
    ChildProcess(pid_t pid, UniqueFd input, UniqueFd output, UniqueFd errors);
    void drain(int output, int errors);

    pid_t pid_;
    bool ended_ = false;
    std::shared_ptr<ErrorTail> errors_ = std::make_shared<ErrorTail>();
    UniqueFd input_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::thread drainer_;
#endif
};

}  // namespace zelmo::shell
