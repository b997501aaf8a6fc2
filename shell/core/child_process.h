#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/outcome.h"
#include "core/unique_fd.h"

namespace zelmo::shell {

// How long a side program may take to end after it was asked to stop.
inline constexpr std::chrono::seconds STOP_GRACE{3};

// A side program with piped standard streams. Its output is read and dropped on a thread
// of its own, so a chatty program never blocks on a full pipe. The program gets SIGTERM
// when the thread that started it ends, so a crashed shell leaves nothing behind.
class ChildProcess {
  public:
    // Starts program with args, the caller's environment and current folder. The failure
    // text is the system's error text.
    static Outcome<std::unique_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Asks the program to stop, kills it after grace, reaps it. Does its work once.
    void terminate(std::chrono::milliseconds grace = STOP_GRACE);

  private:
    ChildProcess(pid_t pid, UniqueFd input, UniqueFd output, UniqueFd errors);
    void drain(int output, int errors);

    pid_t pid_;
    bool ended_ = false;
    UniqueFd input_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::thread drainer_;
};

}  // namespace zelmo::shell
