#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/child_process.h"
#include "core/outcome.h"

namespace zelmo::shell {

// Starts the backend program with "--host 127.0.0.1 --port <port>".
Outcome<std::unique_ptr<ChildProcess>> start_backend(const std::filesystem::path& program,
                                                     std::uint16_t port);

// The running backend, held from the launch until the first exit event.
class BackendProcess {
  public:
    explicit BackendProcess(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}

    // The last lines the backend wrote to standard error; "" once taken out.
    std::string last_errors() {
        std::lock_guard lock(mutex_);
        return process_ ? process_->errors().last_lines() : std::string();
    }
    // The backend has ended (its standard error closed) or was taken out.
    bool ended() {
        std::lock_guard lock(mutex_);
        return !process_ || process_->errors().closed();
    }

    // Takes the process out, leaving the state empty.
    std::unique_ptr<ChildProcess> take() {
        std::lock_guard lock(mutex_);
        return std::move(process_);
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace zelmo::shell
