#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelmo::core {

// A request this server sends (identity server, notification web hook).
struct OutboundRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};  // POST: form-encoded
    std::chrono::seconds timeout{10};
    // A PEM file of certificate authorities trusted beside the system's (tests bring their
    // own). Certificates and host names are always checked.
    std::string extra_ca_file = {};
};

struct OutboundAnswer {
    long status = 0;
    std::string body;
};

// Only http and https, redirects never followed. Throws OutboundError with the
// transport's error text when no answer arrives.
class OutboundError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
OutboundAnswer send_outbound(const OutboundRequest& request);

// The system's trusted authorities followed by the extra file's, as one PEM text;
// empty when there is no extra file. Throws OutboundError when the file cannot be read.
std::string trusted_authorities_pem(const std::string& extra_ca_file);

}  // namespace zelmo::core
