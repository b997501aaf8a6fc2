// The HTTP transport under load and bad input: slow and idle clients, head limits,
// deadlines, bodies without a length, large uploads, stopping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/frame_server.h"

extern char** environ;

namespace zelmo::core::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelmo::testing::LoopbackSocket;

// Routes that show what the transport handed the frame.
ApplicationOptions transport_options(const ResourceFolder& resources) {
    ApplicationOptions options;
    options.resource_dir = resources.path();
    options.route_rows = zelmo::ROUTE_TABLE;
    options.route_registrars.push_back([](RouteTable& routes) {
        // Answers with sizes and names instead of the content itself, so a test can check an
        // upload of several megabytes by a short text.
        routes.add(200, {"POST", "/echo", "echo", [](RequestContext& ctx) {
                             nlohmann::ordered_json files = nlohmann::ordered_json::array();
                             for (const auto& file : ctx.request.files) {
                                 // The last eight bytes show that the end of the file arrived. The
                                 // min() keeps the start from wrapping below zero for a file
                                 // shorter than that.
                                 files.push_back(
                                     {{"field", file.field},
                                      {"filename", file.filename},
                                      {"size", file.content.size()},
                                      {"tail", file.content.substr(file.content.size() -
                                                                   std::min<std::size_t>(
                                                                       8, file.content.size()))}});
                             }
                             // A list of pairs rather than an object, so order and repeated names
                             // stay visible.
                             nlohmann::ordered_json form = nlohmann::ordered_json::array();
                             for (const auto& field : ctx.request.form.fields())
                                 form.push_back({field.name, field.value});
                             // The tests compare this text literally, so the order of the keys
                             // matters and ordered_json keeps it.
                             return Response::json(nlohmann::ordered_json{
                                 {"body", ctx.request.body.size()},
                                 {"form", form},
                                 {"files", files}}.dump());
                         }});
        // Holds its handler for 400 ms, long enough for a test to act while the request is still
        // running.
        routes.add(201, {"GET", "/slow", "slow", [](RequestContext&) {
                             std::this_thread::sleep_for(400ms);
                             return Response::text("fertig");
                         }});
    });
    return options;
}

// The application and a server with the given options, on a loopback port.
class TransportServer {
  public:
    // Returns once the server is running, so a test can connect right away. The parameter holds
    // the server's options; the variable of the same name inside the lambda is a different one,
    // for the application.
    explicit TransportServer(ServerOptions options = {}) {
        app_ = build_application(settings_from({{"ZELMO_MODE", "web"}}), [this] {
            auto options = transport_options(resources_);
            options.session_secret = "test-session-secret";
            return options;
        }());
        server_ = std::make_unique<HttpServer>(*app_, options);
        // Port 0 lets the system pick a free port. The application is told the number before the
        // first request can arrive.
        port_ = server_->bind(0);
        app_->set_port(port_);
        // listen() blocks until the server stops, hence its own thread. Its result is kept for
        // stop_and_join().
        thread_ = std::thread([this] { listened_ = server_->listen(); });
        while (!server_->is_running()) std::this_thread::yield();
    }
    // After stop_and_join() the thread is already joined, and joining it again would throw;
    // joinable() covers that case.
    ~TransportServer() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string raw(const std::string& bytes) const {
        return zelmo::testing::raw_request(port_, bytes);
    }
    // "Connection: close" makes the server end the connection after this answer, so a client that
    // reads until the end of the stream gets done without waiting for a timeout.
    std::string health_request() const {
        return "GET /health HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
    }
    // Stops the server and waits until listen() has returned.
    bool stop_and_join() {
        server_->stop();
        // The join also makes listened_ readable without a lock, because the thread that writes it
        // has ended.
        thread_.join();
        return listened_;
    }
    HttpServer& server() { return *server_; }

  private:
    // Members are destroyed in reverse order: the server goes before the application, and the
    // resource folder goes last.
    ResourceFolder resources_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
    std::thread thread_;
    bool listened_ = false;
};

// Waits until the peer sends something or closes; false when nothing happened in time.
bool readable_within(int fd, std::chrono::milliseconds timeout) {
    // poll() gives 1 for data and also for a closed or broken connection, 0 on timeout and -1 on
    // error, so only 1 counts as something having happened.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// A socket that is still open: no answer and no end of stream yet.
bool still_open(int fd) { return !readable_within(fd, 0ms); }

int fd_of(const LoopbackSocket& socket) { return socket.fd(); }

// Without a line end, find() gives npos and the whole answer is returned, which then shows up in
// the failed comparison.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string body_of(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Enough descriptors for hundreds of connections on both ends, on any machine.
void raise_descriptor_limit(rlim_t wanted) {
    // ASSERT macros need a function that returns void, and they leave only this function: the
    // calling test is marked as failed but goes on.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < wanted) {
        // A process may raise its soft limit up to the hard limit without special rights, so the
        // hard limit is the ceiling here.
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Reads the limit back instead of relying on setrlimit(). With a hard limit of 1024 and 2000
    // wanted, the check below fails with a clear message.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, wanted) << "too few file descriptors for the test";
}

TEST(Transport, HealthAnswersWithinASecondWhileSlowAndIdleClientsHoldConnections) {
    // Server and clients share this process, so 600 connections take about 1200 descriptors,
    // besides the files and sockets of the server itself.
    raise_descriptor_limit(2000);
    TransportServer server;
    std::vector<std::unique_ptr<LoopbackSocket>> idle, slow;
    for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<LoopbackSocket>(server.port()));
    for (int i = 0; i < 100; ++i) slow.push_back(std::make_unique<LoopbackSocket>(server.port()));
    // The head stops inside a header line and has no closing blank line, so a slow connection
    // never completes a request.
    const std::string head = "GET /health HTTP/1.1\r\nHost: " + server.host() + "\r\nX-Langsam: ";
    std::atomic<bool> done{false};
    // One header byte a second on every slow connection, for as long as the test runs.
    std::thread slowloris([&] {
        // The pause is cut into ten steps of 100 ms so that the thread notices done quickly.
        // Sending the whole head would take close to a minute, far longer than the test.
        for (std::size_t at = 0; !done && at < head.size(); ++at) {
            for (auto& socket : slow) socket->send_all(head.substr(at, 1));
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // Queued behind the 600 in the listen queue: once answered, all of them are accepted.
    EXPECT_TRUE(server.raw(server.health_request()).starts_with("HTTP/1.1 200 "));
    // The pauses spread the three measurements over at least 1.5 seconds, while header bytes keep
    // trickling in.
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(500ms);
        const auto start = Clock::now();
        auto answer = server.raw(server.health_request());
        const auto took = Clock::now() - start;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        EXPECT_LT(took, 1s) << "round " << round;
    }
    // The slow and idle clients are still connected, not dropped to make room.
    std::size_t open = 0;
    // Counted while the slow clients are still sending. An answer such as a timeout message makes
    // a socket readable and so counts as not open.
    for (auto& socket : idle) open += still_open(fd_of(*socket)) ? 1 : 0;
    for (auto& socket : slow) open += still_open(fd_of(*socket)) ? 1 : 0;
    EXPECT_EQ(open, 600u);
    // Must be set before the join, otherwise the test would wait until the whole head has been
    // sent.
    done = true;
    slowloris.join();
}

TEST(Transport, HeadLimitsAndHostHeaders) {
    TransportServer server;
    // Makes numbered header lines, all with different names, so that a limit on their count is met
    // and not a rule about duplicates.
    auto lines = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": a\r\n";
        return text;
    };
    const std::string start = "GET /health HTTP/1.1\r\nHost: " + server.host() + "\r\n";
    // The count includes Host and Connection: 198 generated lines plus these two make 200, the
    // last number accepted, and 199 make 201. The 65 KiB header is a single line, so there it is
    // the size that is refused. A second Host header is refused even when it repeats the first.
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    } cases[] = {
        {"200 header lines", start + lines(198) + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        {"201 header lines", start + lines(199) + "Connection: close\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a head over 64 KiB",
         start + "X-Gross: " + std::string(65 * 1024, 'a') + "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"two Host headers", start + "Host: " + server.host() + "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two Host headers, the second foreign",
         start + "Host: evil.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"not HTTP", "HALLO WELT\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        auto answer = server.raw(c.request);
        EXPECT_EQ(status_line(answer), c.status) << c.name;
        // The body is compared only for 431; for the other cases the status line is enough.
        if (c.status.find(" 431 ") != std::string::npos) {
            EXPECT_EQ(body_of(answer), "Die Kopfzeilen der Anfrage sind zu gross.") << c.name;
        }
    }
}

TEST(Transport, PostWithoutLengthOrChunkingHasAnEmptyBody) {
    TransportServer server;
    // Ends after the Origin line without the blank line, so that each use below can close the head
    // at once or add more headers.
    const std::string post = "POST /echo HTTP/1.1\r\nHost: " + server.host() +
                             "\r\nOrigin: http://" + server.host() + "\r\n";
    // The second request on the same connection shows that nothing was taken for a body.
    auto answer =
        server.raw(post + "\r\n" + post + "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    // Both answers arrive in one text. If the first request had swallowed the bytes after its
    // head, it would not report a size of 0 and the second answer would be missing.
    auto first = answer.find(R"({"body":0,)");
    auto second = answer.find(R"({"body":3,)");
    EXPECT_NE(first, std::string::npos) << answer;
    EXPECT_NE(second, std::string::npos) << answer;
    // Answers on one connection must come in the order of the requests.
    EXPECT_LT(first, second);
}

TEST(Transport, KeepAliveServesManyRequestsAndPipelinedOnes) {
    TransportServer server;
    LoopbackSocket socket(server.port());
    const std::string get = "GET /health HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
    std::string all;
    for (int i = 0; i < 9; ++i) all += get;  // pipelined, more than any old count limit
    // Nine requests that keep the connection open, then one that closes it, make ten. The last one
    // lets receive_all() return.
    socket.send_all(all + server.health_request());
    auto answer = socket.receive_all();
    std::size_t answers = 0;
    // Counts status lines; the search resumes one character after each hit.
    for (auto at = answer.find("HTTP/1.1 200 "); at != std::string::npos;
         at = answer.find("HTTP/1.1 200 ", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 10u) << answer;
}

TEST(Transport, DeadlinesCloseIdleAndSlowConnections) {
    // Both limits are one second, so the four cases end quickly.
    TransportServer server(ServerOptions{.head_timeout = std::chrono::seconds(1),
                                         .keep_alive_timeout = std::chrono::seconds(1)});
    struct Case {
        const char* name;
        std::string sent;
        // Whether a 200 is expected before the close. The last case announces ten body bytes but
        // sends two, so its handler must not answer.
        bool answered;
    } cases[] = {
        {"nothing sent", "", false},
        {"half a head", "GET /health HTTP/1.1\r\nHost: ", false},
        {"idle after an answer", "GET /health HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n",
         true},
        {"a body that never comes",
         "POST /echo HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: http://" + server.host() +
             "\r\nContent-Length: 10\r\n\r\nab",
         false},
    };
    for (const auto& c : cases) {
        LoopbackSocket socket(server.port());
        socket.send_all(c.sent);
        const auto start = Clock::now();
        auto answer = socket.receive_all();  // returns when the server closes
        // One second for the timeout, the rest as slack for a loaded machine.
        EXPECT_LT(Clock::now() - start, 4s) << c.name;
        // Compares two truth values: a missing 200 fails the third case, an unexpected 200 fails
        // the others.
        EXPECT_EQ(answer.starts_with("HTTP/1.1 200 "), c.answered) << c.name << "\n" << answer;
    }
}

TEST(Transport, BeyondTheConnectionCapTheOldestIdleConnectionCloses) {
    TransportServer server(ServerOptions{.max_connections = 4});
    std::vector<std::unique_ptr<LoopbackSocket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<LoopbackSocket>(server.port()));
        std::this_thread::sleep_for(20ms);  // accepted in this order
    }
    // The fifth connection. It can only be served if one of the four waiting ones gives way.
    auto answer = server.raw(server.health_request());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    // A close by the server makes the socket readable. The wait allows for the close coming
    // slightly after the answer.
    EXPECT_TRUE(readable_within(fd_of(*idle[0]), 2s)) << "the oldest should have been closed";
    // Empty means closed without any message.
    EXPECT_EQ(idle[0]->receive_all(), "");
    // One place was needed, so the three younger connections must still be there.
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(still_open(fd_of(*idle[i]))) << i;
}

// Builds a form with a text field and a file. file_size must be at least 6, since the last six
// bytes are overwritten.
std::string multipart(const std::string& boundary, std::size_t file_size) {
    std::string file(file_size, 'x');
    // A delimiter starts with a carriage return, so each of these must be recognised as file
    // content. The step of 4093 moves them by three bytes against blocks of 4096, so they fall on
    // different places in such a block.
    for (std::size_t i = 0; i < file.size(); i += 4093) file[i] = '\r';  // near-delimiters
    // Dashes directly before the real delimiter, and a known ending: the echo route then reports
    // the tail "xx--ende".
    file.replace(file.size() - 6, 6, "--ende");
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"titel\"\r\n\r\nSicherung\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"b.zip\"\r\n"
           "Content-Type: application/zip\r\n\r\n" +
           file + "\r\n--" + boundary + "--\r\n";
}

// Splits the body into chunks of piece bytes, the last one possibly shorter. piece must be above
// zero or the loop never advances.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += piece) {
        auto part = body.substr(at, piece);
        // Chunk sizes are hexadecimal: 100000 bytes are announced as "186a0".
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    // A chunk of size zero and a blank line end the body; an empty body consists of just these.
    return out + "0\r\n\r\n";
}

TEST(Transport, BodiesReachTheFrameWholeWhateverTheirFraming) {
    TransportServer server;
    const std::string head = "POST /echo HTTP/1.1\r\nHost: " + server.host() +
                             "\r\nOrigin: http://" + server.host() + "\r\nConnection: close\r\n";
    // 7 MiB: under the route's 8 MiB, over what the transport keeps in memory.
    const std::string large = multipart("grenze", 7 * 1024 * 1024);
    // The body counts 0 because a multipart upload arrives as fields and files instead. 7 * 1024 *
    // 1024 gives the file size 7340032, the same with a length and chunked.
    const std::string expected_large =
        R"({"body":0,"form":[["titel","Sicherung"]],"files":[{"field":"datei","filename":"b.zip","size":7340032,"tail":"xx--ende"}]})";
    // The same upload must give the same answer however it is framed. The oversized bodies are 9
    // MiB, over the route's 8 MiB, once announced by a length and once found out while reading
    // chunks. In the last case the nine announced bytes do arrive ("--g", two line ends, "ab"), so
    // it is the closing delimiter that is missing.
    struct Case {
        const char* name;
        std::string request;
        // The first status line of the answer. With "Expect: 100-continue" that is the interim
        // 100, and the final answer follows in the same text.
        std::string status;
        // Compared with the end of the answer, which skips the headers and, in the 100 case, the
        // interim answer too.
        std::string body;
    } cases[] = {
        {"multipart with a length",
         head + "Content-Type: multipart/form-data; boundary=grenze\r\nContent-Length: " +
             std::to_string(large.size()) + "\r\n\r\n" + large,
         "HTTP/1.1 200 OK", expected_large},
        {"multipart chunked",
         head +
             "Content-Type: multipart/form-data; boundary=grenze\r\nTransfer-Encoding: "
             "chunked\r\n\r\n" +
             chunked(large, 100000),
         "HTTP/1.1 200 OK", expected_large},
        {"urlencoded, expecting 100-continue",
         head + "Content-Type: application/x-www-form-urlencoded\r\nExpect: "
                "100-continue\r\nContent-Length: 7\r\n\r\na=1&b=2",
         "HTTP/1.1 100 Continue", R"({"body":7,"form":[["a","1"],["b","2"]],"files":[]})"},
        {"over the route's limit, chunked",
         head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(std::string(9 << 20, 'a'), 1 << 20),
         "HTTP/1.1 413 Payload Too Large", "Die Anfrage ist zu gross."},
        {"over the route's limit, by its length",
         head + "Content-Length: " + std::to_string(9 << 20) + "\r\n\r\n" +
             std::string(9 << 20, 'a'),
         "HTTP/1.1 413 Payload Too Large", "Die Anfrage ist zu gross."},
        {"broken chunking", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "Die Anfrage konnte nicht gelesen werden."},
        {"multipart without its end",
         head + "Content-Type: multipart/form-data; boundary=g\r\nContent-Length: "
                "9\r\n\r\n--g\r\n\r\nab",
         "HTTP/1.1 400 Bad Request", "Die Anfrage konnte nicht gelesen werden."},
    };
    for (const auto& c : cases) {
        auto answer = server.raw(c.request);
        EXPECT_EQ(status_line(answer), c.status) << c.name;
        // A failure prints at most 2000 characters of the answer.
        EXPECT_TRUE(answer.ends_with(c.body)) << c.name << "\n" << answer.substr(0, 2000);
    }
}

TEST(Transport, InlinePathsAnswerWhileEveryHandlerThreadIsBusy) {
    // One handler thread makes the test strict: a single slow request occupies all of them.
    TransportServer server(ServerOptions{.threads = 1, .inline_paths = {"/health"}});
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i) {
        busy.emplace_back([&] {
            server.raw("GET /slow HTTP/1.1\r\nHost: " + server.host() +
                       "\r\nConnection: close\r\n\r\n");
        });
    }
    std::this_thread::sleep_for(100ms);  // the one handler thread has work for a second
    const auto start = Clock::now();
    auto answer = server.raw(server.health_request());
    // The three requests need 1.2 seconds on one thread. After the 100 ms pause, a health request
    // queued behind them would wait about 1.1 seconds, well over this bound.
    EXPECT_LT(Clock::now() - start, 300ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    // The threads use the server by reference, so they must end before it is destroyed.
    for (auto& thread : busy) thread.join();
}

TEST(Transport, StopAnswersTheRunningRequestFirst) {
    TransportServer server;
    std::string answer;
    // This request does not ask for a close, so the end of its connection comes from the server
    // stopping.
    std::thread client(
        [&] { answer = server.raw("GET /slow HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n"); });
    std::this_thread::sleep_for(150ms);  // the handler is running
    // Opened while the handler still runs, to show that stopping treats a connection without a
    // request differently from one with a running request.
    LoopbackSocket idle(server.port());
    EXPECT_TRUE(server.stop_and_join());
    // answer is written by the client thread and may only be read after this join.
    client.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    // The handler's text must be complete, not just the status line.
    EXPECT_TRUE(answer.ends_with("fertig"));
    EXPECT_EQ(idle.receive_all(), "");  // closed, not answered
    // Nobody listens on the port any more, so connecting fails and the constructor throws.
    EXPECT_THROW(LoopbackSocket{server.port()}, std::runtime_error);
}

TEST(Transport, StopBeforeListenReturnsAtOnce) {
    ResourceFolder resources;
    // Built by hand because TransportServer starts listening in its constructor, which is too late
    // for this test.
    auto options = transport_options(resources);
    options.session_secret = "s";
    auto app = build_application(settings_from({}), std::move(options));
    HttpServer server(*app);
    server.bind(0);
    // The stop must be remembered: listen() called afterwards returns true instead of waiting for
    // a stop that has already happened.
    server.stop();
    const auto start = Clock::now();
    EXPECT_TRUE(server.listen());
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(server.is_running());
}

// The backend program as a child, so that its own memory can be measured.
class BackendProcess {
  public:
    BackendProcess() {
        std::filesystem::create_directories(dir_.path() / "home");
        port_ = free_port();
        std::vector<std::string> args{ZELMO_BACKEND_BINARY, "--port", std::to_string(port_)};
        // This list replaces the inherited environment, so settings of the developer's machine do
        // not reach the child, and its data lands in the temporary folder.
        std::vector<std::string> env{"HOME=" + (dir_.path() / "home").string(),
                                     "ZELMO_DATA_DIR=" + (dir_.path() / "daten").string(),
                                     "PATH=/usr/bin:/bin"};
        // These arrays point into the strings of args and env, which therefore must not change or
        // go away before posix_spawn(). Each array ends with a null pointer, as the call requires.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's output and errors to /dev/null, so its log does not mix with the test
        // output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn() returns the error number directly, and 0 on success.
        const int spawned =
            posix_spawn(&pid_, ZELMO_BACKEND_BINARY, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // Throwing from the constructor means the destructor does not run, so kill() is never
        // called with a process id that was not filled in.
        if (spawned != 0) throw std::runtime_error("cannot start the backend");
    }
    // SIGKILL cannot be ignored, and waitpid() then collects the child. The temporary folder is
    // removed after this body, when the process no longer writes to it.
    ~BackendProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    bool wait_until_healthy() const {
        // Tries again every 20 ms for up to 20 seconds. While the program is starting, the
        // connection is refused and the exception caught below just leads to the next try.
        for (auto until = Clock::now() + 20s; Clock::now() < until;
             std::this_thread::sleep_for(20ms)) {
            try {
                auto answer = zelmo::testing::raw_request(
                    port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                if (answer.starts_with("HTTP/1.1 200 ")) return true;
            } catch (const std::runtime_error&) {
            }
        }
        return false;
    }
    // A size line of /proc/PID/status in kB ("VmRSS", "VmHWM").
    long status_kb(const std::string& key) const {
        // Read from Linux's /proc while the child is alive.
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            // For "VmHWM:  51200 kB" the rest after the colon goes to stol(), which skips the
            // blanks and stops before the unit, giving 51200.
            if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
        }
        // No such line or no such process; callers must check for a negative value.
        return -1;
    }

  private:
    // Lets the system choose a port by binding to port 0, reads the number and closes the socket,
    // so that the child can bind it itself.
    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // getsockname() overwrites address with the port actually chosen.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        // The port is stored in network byte order and must be turned into the machine's own.
        return ntohs(address.sin_port);
    }

    zelmo::testing::TempDir dir_{"zelmo-transport"};
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST(TransportProcess, AHundredThousandHeaderLinesAnswer431AndCostLittleMemory) {
    BackendProcess backend;
    ASSERT_TRUE(backend.wait_until_healthy());
    std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n";
    // Adds about 1.2 MB of header lines, far beyond both the 200 lines and the 64 KiB of a head.
    for (int i = 0; i < 100000; ++i) request += "X-" + std::to_string(i) + ": a\r\n";
    request += "\r\n";
    LoopbackSocket socket(backend.port());
    // Sends from a second thread because the server may answer before it has read everything.
    // Sending and reading in turn could block with the answer unread.
    std::thread sender([&] { socket.send_all(request); });
    std::string answer;
    char buffer[4096];
    const int fd = fd_of(socket);
    // Ends when the server closes, on an error, or after five seconds of silence. What was read
    // before a connection reset is kept in answer.
    while (readable_within(fd, 5s)) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown comes first, so that a sender still blocked in send() returns and the join
    // cannot hang.
    sender.join();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 431 Request Header Fields Too Large");
    // The program must still serve others after refusing this request.
    EXPECT_TRUE(backend.wait_until_healthy());
    // The peak value, not the current one, so memory used briefly during the request counts even
    // if it was freed again.
    const long peak_kb = backend.status_kb("VmHWM");
    // status_kb() returns -1 when the value is missing, which would pass the upper bound below.
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 100 * 1024) << "peak resident memory of the backend in kB";
}

}  // namespace
}  // namespace zelmo::core::testing
