#include "app/core/web/server.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>

#include <stdexcept>

#include "app/core/web/application.h"

namespace zelmo::core {

namespace {

// Hands httplib's body readers to the frame.
class HttplibBody : public BodySource {
  public:
    HttplibBody(const httplib::Request& req, const httplib::ContentReader* reader)
        : req_(req), reader_(reader) {}

    bool has_body() const override {
        return reader_ != nullptr && (content_length().value_or(1) > 0);
    }
    std::optional<std::uint64_t> content_length() const override {
        if (!req_.has_header("Content-Length")) return std::nullopt;
        return req_.get_header_value<std::uint64_t>("Content-Length");
    }
    bool is_multipart() const override { return req_.is_multipart_form_data(); }

    bool read(const DataSink& on_data) override {
        return (*reader_)([&](const char* data, std::size_t size) {
            return on_data({data, size});
        });
    }
    bool read_multipart(const std::function<bool(const Part&)>& on_part,
                        const DataSink& on_data) override {
        return (*reader_)(
            [&](const httplib::MultipartFormData& file) {
                return on_part({file.name, file.filename, file.content_type});
            },
            [&](const char* data, std::size_t size) {
                return on_data({data, size});
            });
    }

  private:
    const httplib::Request& req_;
    const httplib::ContentReader* reader_;
};

Request to_request(const httplib::Request& req) {
    Request request;
    request.method = req.method;
    request.path = req.path;
    auto question = req.target.find('?');
    if (question != std::string::npos) request.raw_query = req.target.substr(question + 1);
    request.query = parse_urlencoded(request.raw_query);
    for (const auto& [name, value] : req.headers) {
        // httplib adds the peer and local addresses as pseudo headers.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        request.headers.emplace_back(name, value);
    }
    return request;
}

void write_response(const Response& response, httplib::Response& res) {
    res.status = response.status;
    for (const auto& [name, value] : response.headers) res.headers.emplace(name, value);
    res.set_content(response.body, response.content_type.c_str());
}

}  // namespace

struct HttpServer::Impl {
    Impl(const Application& app, ServerOptions options) : app(app), options(options) {}

    const Application& app;
    ServerOptions options;
    httplib::Server server;
    // stop() may come from a signal thread before, during or after listen().
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> listen_entered{false};
    std::atomic<bool> listen_returned{false};
    std::atomic<bool> stopped{false};

    void dispatch(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader) {
        Request request = to_request(req);
        HttplibBody body(req, reader);
        write_response(app.serve(request, body), res);
    }
};

HttpServer::HttpServer(const Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, options)) {
    auto& server = impl_->server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(options.keep_alive_seconds);
    server.set_payload_max_length(options.payload_max_length);
    const std::size_t threads = options.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

    Impl* impl = impl_.get();
    auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->dispatch(req, res, nullptr);
    };
    auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
        impl->dispatch(req, res, &reader);
    };
    // Every path goes to the frame's own router; bodies are read there, within limits.
    server.Get(".*", plain);
    server.Options(".*", plain);
    server.Post(".*", with_body);
    server.Put(".*", with_body);
    server.Patch(".*", with_body);
    server.Delete(".*", with_body);
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content("Interner Serverfehler", "text/plain; charset=utf-8");
        });
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(int port) {
    int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                          : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("Port " + std::to_string(port) +
                                 " auf 127.0.0.1 kann nicht belegt werden");
    }
    return bound;
}

bool HttpServer::listen() {
    impl_->listen_entered = true;
    if (impl_->stop_requested) {
        impl_->listen_returned = true;
        return true;
    }
    const bool ok = impl_->server.listen_after_bind();
    impl_->listen_returned = true;
    return ok;
}

void HttpServer::stop() {
    if (!impl_) return;
    impl_->stop_requested = true;
    if (!impl_->listen_entered) return;  // listen() sees the request and returns at once
    // listen() has begun: wait until the server runs, then stop it exactly once
    // (a second stop of the transport is not allowed).
    for (int i = 0; i < 2000 && !impl_->server.is_running() && !impl_->listen_returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (impl_->server.is_running() && !impl_->stopped.exchange(true)) impl_->server.stop();
}

bool HttpServer::is_running() const { return impl_->server.is_running(); }

}  // namespace zelmo::core
