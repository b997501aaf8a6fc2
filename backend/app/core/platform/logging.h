#pragma once

// The process's one log: the rotating file zelmo-zavovez.log in the data folder.
// Lines read "2024-05-01 14:03:07,512 INFO component message"; a trace follows on
// lines of its own. Never log a secret (keys, session secret, passwords).

#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace zelmo::core {

inline constexpr std::size_t LOG_MAX_BYTES = 5242880;
inline constexpr int LOG_BACKUP_COUNT = 3;
// The longest entry the file takes, line feed included; a longer one is cut (on a
// UTF-8 character boundary) and ends in "…", so one huge entry cannot push the
// earlier lines out of the rotated files.
inline constexpr std::size_t LOG_MAX_ENTRY_BYTES = 8192;

// A file sink that rotates before an entry would bring the file to max_bytes or more:
// name -> name.1 -> ... -> name.<backups>, the oldest copy is dropped.
class RotatingLogFile final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Opens (appends to) the file; throws std::system_error when it cannot be opened.
    RotatingLogFile(std::filesystem::path path, std::size_t max_bytes = LOG_MAX_BYTES,
                    int backups = LOG_BACKUP_COUNT);
    ~RotatingLogFile() override;

    // The entry's text as it goes to the file, line feed included, at most
    // LOG_MAX_ENTRY_BYTES.
    static std::string format_entry(const spdlog::details::log_msg& msg);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void rotate();

    std::filesystem::path path_;
    std::size_t max_bytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
};

// Makes the rotating file at `path` the only destination of every logger, at
// threshold INFO. Throws when the file cannot be opened.
void open_log_file(const std::filesystem::path& path, std::size_t max_bytes = LOG_MAX_BYTES,
                   int backups = LOG_BACKUP_COUNT);
// Detaches the file again (entries are then dropped).
void close_log_file();

// The logger of a component; its entries carry the component's name.
std::shared_ptr<spdlog::logger> logger(std::string_view component);

// The trace of an exception: its type and message, then those of the exceptions
// nested in it, one per line.
std::string exception_trace(std::exception_ptr error);

// Logs `message` at ERROR with the trace of `error` on the following lines.
void log_error_with_trace(spdlog::logger& log, std::string_view message,
                          std::exception_ptr error = std::current_exception());

}  // namespace zelmo::core
