/*
 * Serves a fixed JSON health answer over HTTP on the loopback address, with the httplib server
 * kept behind Impl. The constructor sets the limits and routes, bind() takes the port, and run()
 * then blocks in the accept loop until stop() ends it, so bind() has to come before run(). The two
 * atomics in Impl are the only link between the thread in run() and those calling stop().
 */
#include "app/core/health_server.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace zelmo::core {

namespace {
constexpr const char* LOOPBACK = "127.0.0.1";
constexpr std::size_t WORKER_THREADS = 8;
constexpr time_t KEEP_ALIVE_SECONDS = 2;
constexpr time_t READ_TIMEOUT_SECONDS = 5;
}  // namespace

struct HealthServer::Impl {
    enum State { idle, serving, finished };
    httplib::Server server;
    std::atomic<int> state{idle};
    std::atomic<bool> stop_requested{false};
    std::once_flag stopped;
};

HealthServer::HealthServer() : impl_(std::make_unique<Impl>()) {
    auto& server = impl_->server;
    server.set_tcp_nodelay(true);
    server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
    server.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    server.set_read_timeout(READ_TIMEOUT_SECONDS, 0);
    server.set_payload_max_length(64 * 1024);
    const auto health = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(HEALTH_BODY, "application/json");
    };
    server.Get("/health", health);
    server.Get("/health/", health);
}

HealthServer::~HealthServer() = default;

int HealthServer::bind(int port) {
    if (port < 0 || port > 65535) {
        throw PortUnavailable("Port " + std::to_string(port) + " ist keine gültige Portnummer.");
    }
    auto& server = impl_->server;
    // bind_to_any_port reports failure as -1, so a refused fixed port is mapped to -1 too and one
    // check covers both ways.
    const int bound = port == 0 ? server.bind_to_any_port(LOOPBACK)
                                : (server.bind_to_port(LOOPBACK, port) ? port : -1);
    if (bound <= 0) {
        throw PortUnavailable("Port " + std::to_string(port) + " auf " + LOOPBACK +
                              " kann nicht belegt werden (bereits in Gebrauch?).");
    }
    return bound;
}

void HealthServer::run() {
    // The order matters: run() sets state and then reads stop_requested, while stop() sets
    // stop_requested and then reads state. At least one side therefore sees the other, and no stop
    // is lost.
    impl_->state = Impl::serving;
    if (!impl_->stop_requested) impl_->server.listen_after_bind();
    // Also frees a stop() that is still waiting when listening failed or was skipped.
    impl_->state = Impl::finished;
}

void HealthServer::stop() {
    impl_->stop_requested = true;
    // httplib's stop() may run only once and only while the server listens; a stop
    // that arrives between run() and the start of listening waits for that start.
    while (impl_->state == Impl::serving) {
        if (impl_->server.is_running()) {
            std::call_once(impl_->stopped, [this] { impl_->server.stop(); });
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace zelmo::core
