#pragma once

// What a side program last wrote to its standard error, kept while its pipe is drained, so
// a backend that cannot start (its port taken, a setting refused) shows its own reason on
// the start page. Only the latest bytes are kept; the text shown is the last lines.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace zelmo::shell {

inline constexpr std::size_t ERROR_TAIL_BYTES = 16 * 1024;
inline constexpr std::size_t ERROR_TAIL_LINES = 12;

class ErrorTail {
  public:
    // Bytes as they came from the pipe; thread-safe.
    void add(std::string_view bytes);
    // The pipe has closed: the program has ended (or handed its standard error on).
    void close();
    bool closed() const;
    // The last ERROR_TAIL_LINES lines that are not blank, as valid UTF-8 joined with "\n",
    // without "\r" line ends; "" when nothing was written.
    std::string last_lines() const;

  private:
    mutable std::mutex mutex_;
    std::string bytes_;
    bool closed_ = false;
};

}  // namespace zelmo::shell
