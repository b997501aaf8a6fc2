#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>

namespace zelmo::core {

class Application;

struct ServerOptions {
    std::size_t threads = 64;
    std::time_t keep_alive_seconds = 2;  // an idle keep-alive connection holds a worker thread
    std::size_t payload_max_length = 600 * 1024 * 1024;  // above every route's own limit
};

// The HTTP transport over the application, on 127.0.0.1 only.
class HttpServer {
  public:
    explicit HttpServer(const Application& app, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and returns the bound port;
    // throws std::runtime_error when the port cannot be bound.
    int bind(int port);
    // Serves until stop(); returns false when the server could not run.
    bool listen();
    // Ends listen() from any thread.
    void stop();
    bool is_running() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmo::core
