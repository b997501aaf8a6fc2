#pragma once

// The minimal HTTP server of the backend: GET /health (and /health/) on 127.0.0.1.
// It stands in until the full web frame takes over.

#include <memory>
#include <stdexcept>
#include <string>

namespace zelmo::core {

inline constexpr const char* HEALTH_BODY = R"({"status":"ok","service":"zelmo_zavovez"})";

// The port cannot be bound (in use, not permitted, out of range).
class PortUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class HealthServer {
  public:
    HealthServer();
    ~HealthServer();
    HealthServer(const HealthServer&) = delete;
    HealthServer& operator=(const HealthServer&) = delete;

    // Binds 127.0.0.1 on the port (0: any free port) and returns the bound port.
    // No connection is accepted before run(). Throws PortUnavailable.
    int bind(int port);
    // Accepts and answers connections until stop(); returns at once when stop() came first.
    void run();
    // From any thread, any number of times.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmo::core
