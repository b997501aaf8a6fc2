#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/web/route_limits.h"

namespace zelmo::core {

class Application;

struct ServerOptions {
    // Threads that run the handlers; 0 sizes the pool from the cores. Slow or idle clients
    // hold none of them: reading and writing happen on the I/O threads.
    std::size_t threads = 0;
    std::size_t io_threads = 0;                  // 0: one per core, at most eight
    std::chrono::seconds head_timeout{10};       // the request head must arrive within this
    std::chrono::seconds keep_alive_timeout{5};  // an idle connection closes after this
    // A body must arrive at this rate (after a grace of head_timeout), an answer be read so.
    std::size_t min_bytes_per_second = 16 * 1024;
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_header_lines = 200;
    // Beyond this many open connections the oldest idle ones close.
    std::size_t max_connections = 4096;
    // Past a route's own limit the rest of a body is read and dropped so that the client
    // gets the answer; past this much the connection closes instead.
    std::size_t max_drain_bytes = 600 * 1024 * 1024;
    // Paths whose handlers never block (the health route): answered on the I/O thread,
    // without the hand-over to the pool and back. Only for requests without a body.
    std::vector<std::string> inline_paths = {};
    // Paths whose requests run on a few threads of their own instead of the handler pool
    // (the password sign-in with its 55 ms check): a flood of them never queues in front of
    // the pages.
    std::vector<std::string> own_pool_paths = {};
    std::size_t own_pool_threads = 2;
    // The most requests of one route that run at once on the handler pool; the rest wait
    // in the route's line (HandlerShares). 0: half the handler threads.
    std::size_t route_share = 0;
    // Of the handler threads, the ones that only take a route with no request running:
    // however many routes are held up together, a page asked for now and then still finds
    // a thread. 0: a quarter of the handler threads, at least two (never all of them).
    std::size_t reserved_threads = 0;
    // How long one request of each kind of route may run (route_limits.h).
    RouteTimeLimits time_limits = {};
};

// The HTTP/1.1 transport over the application, on 127.0.0.1 only. While a handler runs,
// the connection is watched: a client that resets it stops the request (its statements end,
// its answer is dropped). A client that ends its sending side once the request is whole is
// answered (a closed connection looks the same, so its request runs on too); one that goes
// before the request is whole never has it run. A request past its route's time limit is
// answered 503 with Retry-After at once and stopped (request_cancel.h). Bytes of a pipelined
// request that arrive meanwhile are kept for after the answer.
class HttpServer {
  public:
    explicit HttpServer(const Application& app, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and returns the bound port;
    // throws std::runtime_error when the port cannot be bound.
    int bind(int port);
    // Serves on a socket that is already bound to 127.0.0.1 and listening (the program
    // takes its port before anything else); the server owns it from now on. Returns the port.
    int adopt(int listening_fd);
    // Serves until stop(); returns false when the server could not run.
    bool listen();
    // Ends listen() from any thread, before, during or after it: new connections are
    // refused, idle ones closed, and running requests answered first.
    void stop();
    bool is_running() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmo::core
