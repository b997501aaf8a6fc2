// Beast on the standard string_view, so its views mix with ours.
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include "app/core/web/server.h"

#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/db/request_cancel.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/application.h"
#include "app/core/web/body_spool.h"
#include "app/core/web/handler_shares.h"

namespace zelmo::core {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
constexpr const char* UNREADABLE = "Die Anfrage konnte nicht gelesen werden.";
constexpr const char* HEAD_TOO_LARGE = "Die Kopfzeilen der Anfrage sind zu gross.";
constexpr const char* TWO_HOSTS = "Die Anfrage nennt mehr als einen Host.";
constexpr const char* SERVER_ERROR = "Interner Serverfehler";

constexpr std::size_t READ_CHUNK = 64 * 1024;
// After a refusal the client may still be sending; what arrives within this is read and
// dropped so that it can read the answer instead of a reset connection.
constexpr std::chrono::seconds LINGER{2};
constexpr std::size_t LINGER_BYTES = 64 * 1024 * 1024;
// A stopping server answers running requests for at most this long.
constexpr std::chrono::seconds STOP_GRACE{30};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int os_listen_backlog() {
    int backlog = SOMAXCONN;
    std::ifstream in("/proc/sys/net/core/somaxconn");
    if (int value = 0; in >> value && value > backlog) backlog = value;
    return backlog;
}

bool is_parse_error(const beast::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_target).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

class Connection;

class ServerCore {
  public:
    ~ServerCore() { closing_down = true; }
    ServerCore(const Application& app, ServerOptions options)
        : app(app),
          options(resolve(options)),
          acceptor(net::make_strand(ioc)),
          stop_timer(acceptor.get_executor()),
          workers(this->options.threads),
          own_pool_workers(std::max<std::size_t>(this->options.own_pool_threads, 1)),
          shares(this->options.threads, this->options.route_share, this->options.reserved_threads,
                 [this](HandlerShares::Task task) { net::post(workers, std::move(task)); }) {}

    static ServerOptions resolve(ServerOptions options) {
        const std::size_t cores = usable_cores();
        // Handlers may wait on the database or spend 55 ms on a password: more threads
        // than cores, so a few sign-ins never hold them all.
        if (options.threads == 0) options.threads = std::max<std::size_t>(8, 2 * cores);
        if (options.io_threads == 0) options.io_threads = std::clamp<std::size_t>(cores, 1, 8);
        if (options.route_share == 0)
            options.route_share = std::max<std::size_t>(1, options.threads / 2);
        if (options.reserved_threads == 0)
            options.reserved_threads = std::max<std::size_t>(2, options.threads / 4);
        options.reserved_threads = std::min(options.reserved_threads, options.threads - 1);
        return options;
    }

    int bind(int port) {
        beast::error_code error;
        tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol(), error);
        if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(os_listen_backlog(), error);
        if (error || port < 0 || port > 65535) {
            acceptor.close(error);
            throw std::runtime_error("Port " + std::to_string(port) +
                                     " auf 127.0.0.1 kann nicht belegt werden");
        }
        return acceptor.local_endpoint().port();
    }

    int adopt(int fd) {
        beast::error_code error;
        acceptor.assign(tcp::v4(), fd, error);
        if (error) ::close(fd);
        if (!error) acceptor.listen(os_listen_backlog(), error);  // the larger queue
        if (error) {
            acceptor.close(error);
            throw std::runtime_error("Der Port kann nicht übernommen werden: " + error.message());
        }
        return acceptor.local_endpoint().port();
    }

    bool listen() {
        {
            std::lock_guard lock(mutex);
            listen_entered = true;
            if (stop_requested) return true;
            if (!acceptor.is_open()) return false;
            guard.emplace(ioc.get_executor());
        }
        net::post(acceptor.get_executor(), [this] { accept(); });
        running = true;
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < options.io_threads; ++i)
            threads.emplace_back([this] { run(); });
        run();
        for (auto& thread : threads) thread.join();
        workers.join();
        own_pool_workers.join();
        stoppers.join();
        running = false;
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stop_requested = true;
            if (!listen_entered || stop_posted) return;
            stop_posted = true;
        }
        net::post(acceptor.get_executor(), [this] { shut_down(); });
    }

    void add(const std::shared_ptr<Connection>& connection);
    void remove(std::list<std::weak_ptr<Connection>>::iterator entry);

    const Application& app;
    const ServerOptions options;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    std::atomic<bool> closing_down{false};

  private:
    friend class Connection;

    void run() {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& error) {
                spdlog::error("HTTP-Server: {}", error.what());
            }
        }
    }

    void accept();
    void shut_down();
    // Makes room for one more connection; false when every open one is busy.
    bool make_room();
    void release_when_done() {
        std::lock_guard lock(mutex);
        if (!stopping || !connections.empty()) return;
        stop_timer.cancel();
        guard.reset();
    }

    std::mutex mutex;
    std::list<std::weak_ptr<Connection>> connections;
    bool listen_entered = false;
    bool stop_requested = false;
    bool stop_posted = false;
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    tcp::acceptor acceptor;
    net::steady_timer stop_timer;
    net::steady_timer retry_timer{acceptor.get_executor()};
    net::thread_pool workers;
    net::thread_pool own_pool_workers;  // for ServerOptions::own_pool_paths
    HandlerShares shares;               // of `workers`, per route
    // Sends the stops of requests (a cancel request to PostgreSQL takes a round trip), off
    // the I/O threads.
    net::thread_pool stoppers{1};
};

// One client connection: reads heads and bodies on the I/O threads, runs the handler on a
// worker, writes the answer, and waits for the next request while the client keeps it open.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(ServerCore& core, tcp::socket socket)
        : core_(core), stream_(std::move(socket)), deadline_(stream_.get_executor()) {}
    ~Connection() { core_.remove(entry); }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
    }

    // From any thread: closes the connection if it is waiting for a request.
    void close_if_idle() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->idle_) self->close();
        });
    }

    std::atomic<bool> idle_{true};
    std::atomic<bool> evicted{false};
    std::list<std::weak_ptr<Connection>>::iterator entry;

  private:
    const ServerOptions& options() const { return core_.options; }

    // The peer's address, read once per connection.
    const std::string& peer_address() {
        if (peer_.empty()) {
            beast::error_code error;
            auto endpoint = stream_.socket().remote_endpoint(error);
            if (!error) peer_ = endpoint.address().to_string();
        }
        return peer_;
    }

    void wait_for_next() {
        if (core_.stopping) return close();
        if (buffer_.size() > 0) return read_head();  // the next request is already here
        // A client that has ended its side sends no more (and the socket, having told so
        // once, would not tell again).
        if (sent_all_) return close();
        idle_ = true;
        stream_.expires_after(options().keep_alive_timeout);
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](
                                                           beast::error_code error, std::size_t n) {
            if (error) return self->close();
            self->buffer_.commit(n);
            self->read_head();
        });
    }

    void read_head() {
        idle_ = true;
        head_only_ = false;
        head_.emplace();
        head_->header_limit(static_cast<std::uint32_t>(options().max_head_bytes));
        // The route's limit applies, in the frame. (Boost 1.74 compares a length with
        // boost::none as if it were over the limit, so "no limit" is the largest number.)
        head_->body_limit(NO_LIMIT);
        stream_.expires_after(options().head_timeout);
        http::async_read_header(stream_, buffer_, *head_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->on_head(error);
                                });
    }

    void on_head(beast::error_code error) {
        idle_ = false;
        if (error == http::error::header_limit) return refuse(431, HEAD_TOO_LARGE);
        if (error) return is_parse_error(error) ? refuse(400, UNREADABLE) : close();
        const auto& message = head_->get();
        version_ = message.version();
        if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) >
            options().max_header_lines) {
            return refuse(431, HEAD_TOO_LARGE);
        }
        if (message.count(http::field::host) > 1) return refuse(400, TWO_HOSTS);

        request_ = Request();
        request_.remote_address = peer_address();
        request_.method = std::string(message.method_string());
        std::string_view target = message.target();
        auto question = target.find('?');
        request_.path = url_decode(target.substr(0, question), false);
        if (question != std::string_view::npos) request_.raw_query = target.substr(question + 1);
        request_.query = parse_urlencoded(request_.raw_query);
        for (const auto& field : message)
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        keep_alive_ = head_->keep_alive();
        head_only_ = request_.method == "HEAD";
        route_ = core_.app.routes().match(request_.method, request_.path).route;
        const bool expects_continue =
            same_name(std::string_view(message[http::field::expect]), "100-continue");

        body_.emplace(std::move(*head_));
        head_.reset();
        body_->body_limit(NO_LIMIT);
        spool_ = std::make_unique<BodySpool>();
        received_ = 0;
        truncated_ = false;
        has_body_ = changes_data(request_.method) && !body_->is_done();
        if (has_body_) {
            // Keep what the route can take; the rest is read and dropped (see ServerOptions).
            const BodyLimit limit = route_ != nullptr ? route_->body_limit : BodyLimit{};
            store_limit_ = limit.max_bytes + 1;
        } else {
            store_limit_ = 0;
        }
        if (body_->is_done()) return dispatch(true);
        if (auto length = body_->content_length(); length && *length > options().max_drain_bytes) {
            keep_alive_ = false;  // never read; the frame refuses it by its length alone
            return dispatch(false);
        }
        body_start_ = Clock::now();
        if (expects_continue && version_ == 11) {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(options().head_timeout);
            net::async_write(stream_, net::buffer(CONTINUE.data(), CONTINUE.size()),
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                                 if (error) return self->close();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    void read_body() {
        // The body may take the head's time plus one second per MIN_RATE bytes so far.
        const auto allowed = options().head_timeout +
                             std::chrono::seconds(received_ / options().min_bytes_per_second);
        stream_.expires_at(body_start_ + allowed);
        chunk_.resize(READ_CHUNK);
        auto& body = body_->get().body();
        body.data = chunk_.data();
        body.size = chunk_.size();
        body.more = true;
        http::async_read(stream_, buffer_, *body_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->on_body(error);
                         });
    }

    void on_body(beast::error_code error) {
        if (error == http::error::need_buffer) error = {};
        if (error) return is_parse_error(error) ? refuse(400, UNREADABLE) : close();
        const std::size_t got = chunk_.size() - body_->get().body().size;
        received_ += got;
        const std::size_t room = store_limit_ > spool_->size() ? store_limit_ - spool_->size() : 0;
        const std::size_t take = std::min(room, got);
        if (take < got) truncated_ = true;
        if (take > 0 && !spool_->append(chunk_.data(), take)) {
            spdlog::error("HTTP-Server: Anfrageinhalt kann nicht zwischengespeichert werden");
            return refuse(500, SERVER_ERROR);
        }
        if (body_->is_done()) return dispatch(true);
        if (received_ > options().max_drain_bytes) {
            keep_alive_ = false;
            return dispatch(false);
        }
        read_body();
    }

    void dispatch(bool complete) {
        stream_.expires_never();
        std::optional<std::uint64_t> length;
        if (auto declared = body_->content_length()) length = *declared;
        // A chunked body that outgrew the route: its size so far tells the frame so.
        if (!length && (truncated_ || !complete)) length = received_;
        const bool has_body = has_body_;
        const auto& inline_paths = options().inline_paths;
        if (!has_body && std::find(inline_paths.begin(), inline_paths.end(), request_.path) !=
                             inline_paths.end()) {
            return write(serve(length, complete, has_body), false);
        }
        request_.received_at = std::chrono::steady_clock::now();
        cancel_ = std::make_shared<RequestCancel>();
        handler_running_ = true;
        answered_early_ = false;
        // A request stopped before its turn (its client gone, its time up) never runs.
        auto task = [self = shared_from_this(), cancel = cancel_, length, complete, has_body] {
            std::optional<Response> response;
            if (!cancel->cancelled()) {
                const ScopedRequestCancel scope(cancel);
                response = self->serve(length, complete, has_body);
            }
            net::post(self->stream_.get_executor(),
                      [self, response = std::move(response)]() mutable {
                          self->answered(std::move(response));
                      });
        };
        const auto& own_pool_paths = options().own_pool_paths;
        if (std::find(own_pool_paths.begin(), own_pool_paths.end(), request_.path) !=
            own_pool_paths.end()) {
            net::post(core_.own_pool_workers, std::move(task));
        } else {
            core_.shares.run(route_, std::move(task));
        }
        start_deadline();
        // An unread rest of a body is no sign of the client; such a connection closes anyway.
        if (complete) watch_client();
    }

    // The handler's answer, on the connection's strand: written unless the request was
    // answered already (its time limit) or its client has gone.
    void answered(std::optional<Response> response) {
        handler_running_ = false;
        deadline_.cancel();
        if (answered_early_ || client_gone_ || !response) return;
        if (watching_) {
            // Written once the watching read has given back what it holds.
            pending_ = std::move(*response);
            beast::error_code ignored;
            stream_.socket().cancel(ignored);
            return;
        }
        write(std::move(*response), false);
    }

    // While the handler runs, a read on the socket tells a client that closed the connection
    // from one that waits; what a pipelining client sends meanwhile stays in the buffer for
    // the next request (up to a head's size, after which the connection is no longer watched).
    void watch_client() {
        if (sent_all_ || buffer_.size() >= options().max_head_bytes) return;
        watching_ = true;
        stream_.socket().async_read_some(
            buffer_.prepare(4096),
            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                self->on_watch(error, n);
            });
    }

    void on_watch(beast::error_code error, std::size_t n) {
        watching_ = false;
        buffer_.commit(n);
        // The end of the stream after a whole request is a client that has sent all it will
        // (HTTP/1.0 tools, health checks, some proxies shut their sending side) and still
        // reads the answer; only a reset means it has gone.
        if (error == net::error::eof) {
            sent_all_ = true;
            error = {};
        }
        if (error && error != net::error::operation_aborted) {
            if (handler_running_) {
                client_gone_ = true;
                stop_request(CancelReason::client_gone);
            }
            return close();
        }
        if (pending_) {
            Response response = std::move(*pending_);
            pending_.reset();
            return write(std::move(response), false);
        }
        if (!error && handler_running_) watch_client();
    }

    void start_deadline() {
        const RouteKind kind = route_ != nullptr && route_->kind ? *route_->kind : RouteKind::page;
        deadline_.expires_after(options().time_limits.of(kind));
        deadline_.async_wait(
            [self = shared_from_this(), cancel = cancel_](beast::error_code error) {
                if (error || cancel != self->cancel_ || !self->handler_running_) return;
                self->on_time_limit();
            });
    }

    // Past the route's time limit: the request is stopped and answered now, and the
    // connection closes after the answer (the handler may still hold the request). A
    // request whose COMMIT has begun is answered by its handler: 503 when the stop rolled
    // the COMMIT back, what it did when the COMMIT went through.
    void on_time_limit() {
        stop_request(CancelReason::time_limit);
        if (client_gone_ || cancel_->commit_begun()) return;
        answered_early_ = true;
        keep_alive_ = false;
        Request asked;  // what the answer looks at; the handler only reads these meanwhile
        asked.method = request_.method;
        asked.path = request_.path;
        asked.raw_query = request_.raw_query;
        asked.headers = request_.headers;
        write(core_.app.time_limit_answer(asked), false);
    }

    // Seen by the handler's next check at once; a PostgreSQL statement is interrupted off
    // the I/O thread.
    void stop_request(CancelReason reason) {
        if (cancel_->stop(reason))
            net::post(core_.stoppers, [cancel = cancel_] { cancel->interrupt(); });
    }

    Response serve(std::optional<std::uint64_t> length, bool complete, bool has_body) {
        try {
            SpooledBody body(has_body, length, request_.header("Content-Type").value_or(""),
                             *spool_, complete);
            return core_.app.serve(request_, body);
        } catch (const std::exception& error) {
            spdlog::error("HTTP-Server: {}", error.what());
            return Response::text(SERVER_ERROR, 500);
        }
    }

    void refuse(int status, const char* message) {
        keep_alive_ = false;
        write(Response::text(message, status), true);
    }

    void write(Response response, bool linger) {
        if (!handler_running_) spool_.reset();
        auto answer = std::make_shared<http::response<http::string_body>>();
        answer->version(version_);
        answer->result(static_cast<unsigned>(response.status));
        answer->set(http::field::content_type, response.content_type);
        for (auto& [name, value] : response.headers) answer->insert(name, value);
        const bool head_only = head_only_;
        answer->body() = std::move(response.body);
        const bool keep = keep_alive_ && !core_.stopping;
        answer->keep_alive(keep);
        answer->prepare_payload();
        if (head_only) answer->body().clear();
        const auto size = answer->body().size();
        stream_.expires_after(options().head_timeout +
                              std::chrono::seconds(size / options().min_bytes_per_second));
        http::async_write(stream_, *answer,
                          [self = shared_from_this(), answer, keep, linger](beast::error_code error,
                                                                            std::size_t) {
                              if (error) return self->close();
                              if (linger) return self->linger();
                              if (!keep) return self->close();
                              self->body_.reset();
                              self->request_ = Request();
                              self->wait_for_next();
                          });
    }

    // Ends the answer and reads what the client still sends for a short while.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(LINGER);
        lingered_ = 0;
        chunk_.resize(READ_CHUNK);
        drain();
    }
    void drain() {
        stream_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](
                                                         beast::error_code error, std::size_t n) {
            self->lingered_ += n;
            if (error || self->lingered_ > LINGER_BYTES) return self->close();
            self->drain();
        });
    }

    void close() {
        idle_ = false;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    ServerCore& core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::buffer_body>> body_;
    std::unique_ptr<BodySpool> spool_;
    Request request_;
    const Route* route_ = nullptr;
    // The running request: its stop, its time limit, and what became of it.
    std::shared_ptr<RequestCancel> cancel_;
    net::steady_timer deadline_;
    std::optional<Response> pending_;  // the answer, while the watching read ends
    bool handler_running_ = false;
    bool watching_ = false;
    bool client_gone_ = false;
    bool sent_all_ = false;  // the client has ended its sending side
    bool answered_early_ = false;
    bool head_only_ = false;
    std::string peer_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool has_body_ = false;
    bool truncated_ = false;
    std::size_t store_limit_ = 0;
    std::uint64_t received_ = 0;
    std::size_t lingered_ = 0;
    Clock::time_point body_start_;
    std::vector<char> chunk_;  // only for connections that send bodies: idle ones stay small
};

void ServerCore::add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    connection->entry = connections.insert(connections.end(), connection);
}

void ServerCore::remove(std::list<std::weak_ptr<Connection>>::iterator entry) {
    bool last = false;
    {
        std::lock_guard lock(mutex);
        connections.erase(entry);
        last = stopping && connections.empty();
    }
    if (last && !closing_down) net::post(acceptor.get_executor(), [this] { release_when_done(); });
}

bool ServerCore::make_room() {
    // Copies, taken under the lock and dropped after it: the last reference to a closing
    // connection may go here, and its destructor takes the lock itself.
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex);
        open.reserve(connections.size());
        for (const auto& weak : connections) {
            if (auto connection = weak.lock(); connection && !connection->evicted)
                open.push_back(std::move(connection));
        }
    }
    if (open.size() < options.max_connections) return true;
    // The oldest idle connection goes first: it is the one least likely to be in use.
    for (const auto& connection : open) {
        if (connection->idle_ && !connection->evicted.exchange(true)) {
            connection->close_if_idle();
            return true;
        }
    }
    return false;
}

void ServerCore::accept() {
    acceptor.async_accept(
        net::make_strand(ioc), [this](beast::error_code error, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            if (error) {
                // Out of descriptors: wait a moment instead of spinning.
                retry_timer.expires_after(std::chrono::milliseconds(50));
                retry_timer.async_wait([this](beast::error_code) { accept(); });
                return;
            }
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (make_room()) {
                auto connection = std::make_shared<Connection>(*this, std::move(socket));
                add(connection);
                connection->start();
            } else {
                socket.close(ignored);
            }
            accept();
        });
}

void ServerCore::shut_down() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    retry_timer.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex);
        for (const auto& weak : connections) {
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
    }
    for (const auto& connection : open) connection->close_if_idle();
    open.clear();
    stop_timer.expires_after(STOP_GRACE);
    stop_timer.async_wait([this](beast::error_code error) {
        if (!error) ioc.stop();  // requests that outlived the grace are abandoned
    });
    release_when_done();
}

}  // namespace

struct HttpServer::Impl {
    Impl(const Application& app, ServerOptions options) : core(app, options) {}
    ServerCore core;
};

HttpServer::HttpServer(const Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, options)) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(int port) { return impl_->core.bind(port); }

int HttpServer::adopt(int listening_fd) { return impl_->core.adopt(listening_fd); }

bool HttpServer::listen() { return impl_->core.listen(); }

void HttpServer::stop() {
    if (impl_) impl_->core.stop();
}

bool HttpServer::is_running() const { return impl_->core.running; }

}  // namespace zelmo::core
