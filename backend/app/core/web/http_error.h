#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelmo::core {

// What a handler throws to answer with an HTTP error: a status and a German message.
// The frame turns 401 into the redirect to the sign-in page.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, std::string message,
              std::vector<std::pair<std::string, std::string>> headers = {})
        : std::runtime_error(message), status_(status), headers_(std::move(headers)) {}

    int status() const { return status_; }
    std::string message() const { return what(); }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  private:
    int status_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace zelmo::core
