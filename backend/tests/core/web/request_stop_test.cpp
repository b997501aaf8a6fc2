// Requests stop with their client and have a bound: a reset connection stops the running
// statement and frees its database connection, while a client that only ends its sending
// side is answered; a request past its route's time limit is answered 503 and stopped; one
// route takes only its share of the handler threads, and held-up routes together leave
// threads for the other pages; pipelined requests keep their order meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/db/request_cancel.h"
#include "app/core/general/general_pages.h"
#include "core/db/db_test_support.h"
#include "support/frame_server.h"

namespace zelmo::core::testing {
namespace {

using namespace std::chrono_literals;
using zelmo::testing::LoopbackSocket;

// What the test routes saw: how many began, how many ended and how.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int running = 0;
    int most_running = 0;
    int ended = 0;
    std::vector<CancelReason> stops;
    bool released = false;

    void begin() {
        std::lock_guard lock(mutex);
        ++started;
        most_running = std::max(most_running, ++running);
        changed.notify_all();
    }
    void end(CancelReason stop) {
        std::lock_guard lock(mutex);
        --running;
        ++ended;
        stops.push_back(stop);
        changed.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Waits up to 10 s for the condition; false when it never held.
    template <class Condition>
    bool wait_for(Condition condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return condition(*this); });
    }
};

// A statement that never ends by itself, per dialect.
std::string endless_statement(Dialect dialect) {
    return dialect == Dialect::sqlite
               ? "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT "
                 "COUNT(*) FROM c"
               : "SELECT pg_sleep(3600)";
}

class StopServer {
  public:
    StopServer(ServerOptions options, std::shared_ptr<Engine> engine = nullptr)
        : engine_(std::move(engine)) {
        ApplicationOptions app_options;
        app_options.resource_dir = resources_.path();
        app_options.session_secret = "test-session-secret";
        app_options.route_rows = zelmo::ROUTE_TABLE;
        app_options.route_bindings.push_back(bind_legal_routes);  // /agb, which needs nothing
        app_options.route_registrars.push_back([this](RouteTable& routes) { add_routes(routes); });
        app_ = build_application(settings_from({{"ZELMO_MODE", "web"}}), std::move(app_options));
        server_ = std::make_unique<HttpServer>(*app_, options);
        port_ = server_->bind(0);
        app_->set_port(port_);
        thread_ = std::thread([this] { server_->listen(); });
        while (!server_->is_running()) std::this_thread::yield();
    }
    ~StopServer() {
        observed.release();
        server_->stop();
        thread_.join();
    }

    std::string request(const std::string& path, bool close = true) const {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
    }
    std::unique_ptr<LoopbackSocket> send(const std::string& path, bool close = true) const {
        auto socket = std::make_unique<LoopbackSocket>(port_);
        socket->send_all(request(path, close));
        return socket;
    }
    int port() const { return port_; }

    Observed observed;
    std::string written_table;
    std::chrono::milliseconds after_commit{0};

  private:
    void add_routes(RouteTable& routes) {
        // Runs the endless statement on the engine until the request is stopped.
        routes.add(900, {"GET", "/endless", "endless", [this](RequestContext&) {
                             observed.begin();
                             CancelReason stop = CancelReason::none;
                             try {
                                 DbSession session = engine_->session();
                                 session.query(endless_statement(engine_->dialect()));
                             } catch (const RequestCancelled& cancelled) {
                                 stop = cancelled.reason();
                             }
                             observed.end(stop);
                             return Response::text("unerwartet fertig");
                         }});
        // Wait for the test, heeding nothing else; three routes of their own.
        auto held = [this](RequestContext&) {
            observed.begin();
            {
                std::unique_lock lock(observed.mutex);
                observed.changed.wait(lock, [&] { return observed.released; });
            }
            observed.end(CancelReason::none);
            return Response::text("losgelassen");
        };
        routes.add(901, {"GET", "/held", "held", held});
        routes.add(903, {"GET", "/held-2", "held_2", held});
        routes.add(904, {"GET", "/held-3", "held_3", held});
        routes.add(
            902, {"GET", "/page", "page", [](RequestContext&) { return Response::text("Seite"); }});
        // Stores a row of `written_table` and commits.
        routes.add(905,
                   {"GET", "/write", "write", [this](RequestContext&) {
                        observed.begin();
                        try {
                            DbSession session = engine_->session(Intent::write);
                            session.execute("INSERT INTO " + written_table + " (n) VALUES (1)");
                            session.commit();
                        } catch (const RequestCancelled& cancelled) {
                            observed.end(cancelled.reason());
                            throw;  // the frame's answer, as for every handler
                        }
                        observed.end(CancelReason::none);
                        return Response::text("gespeichert");
                    }});
        // Stores a row and commits at once, then takes longer than its time limit.
        routes.add(906, {"GET", "/write-then-wait", "write_then_wait", [this](RequestContext&) {
                             DbSession session = engine_->session(Intent::write);
                             session.execute("INSERT INTO " + written_table + " (n) VALUES (2)");
                             session.commit();
                             std::this_thread::sleep_for(after_commit);
                             check_request_cancel();  // a committed request is stopped no more
                             return Response::text("gespeichert");
                         }});
    }

    ResourceFolder resources_;
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
    std::thread thread_;
};

// The whole answer of a socket whose request was sent, read within 10 s; empty when none came.
std::string answer_within(LoopbackSocket& socket) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return {};
    return socket.receive_all();
}

// True when the server closed the connection within 10 s without sending anything.
bool closed_unanswered_within(LoopbackSocket& socket) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    char byte = 0;
    return ::recv(socket.fd(), &byte, 1, 0) == 0;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The client's close resets the connection instead of ending it.
void reset_on_close(LoopbackSocket& socket) {
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
}

// The application_name of this test program's PostgreSQL sessions: tests running beside it
// on the same server run the same statements, and only its own are counted.
const std::string& own_application_name() {
    static const std::string name = unique_name("request_stop");
    return name;
}

std::shared_ptr<Engine> test_engine(Dialect dialect, const TempDir& dir) {
    if (dialect == Dialect::sqlite) {
        auto engine = Engine::create(sqlite_settings(dir.path() / "stop.db"));
        // The file in write-ahead mode before the clients come, as the start-up step leaves
        // it: first connections that switch a new file at once can find it locked.
        DbSession first = engine->session();
        first.query("SELECT 1");
        return engine;
    }
    const auto url = postgres_test_url();
    if (!url) return nullptr;
    DatabaseSettings settings;
    settings.raw_database_url = settings.database_url =
        *url + (url->find('?') == std::string::npos ? "?" : "&") +
        "application_name=" + own_application_name();
    return Engine::create(settings);
}

// PostgreSQL's own view: statements of the test still running on the server.
std::int64_t endless_statements_on_server(Engine& engine) {
    DbSession session = engine.session();
    return session
        .query_one(
            "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query = "
            ":endless AND application_name = :name",
            {{"endless", endless_statement(Dialect::postgresql)}, {"name", own_application_name()}})
        ->integer(0)
        .value_or(-1);
}

class RequestStop : public ::testing::TestWithParam<Dialect> {};

TEST_P(RequestStop, AResetConnectionStopsItsStatementAndFreesItsDatabaseConnection) {
    TempDir dir;
    auto engine = test_engine(GetParam(), dir);
    if (!engine) ZELMO_POSTGRES_MISSING();
    constexpr int CLIENTS = 6;
    StopServer server(ServerOptions{.threads = 8, .route_share = CLIENTS}, engine);
    std::vector<std::unique_ptr<LoopbackSocket>> clients;
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(server.send("/endless"));
    ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.started == CLIENTS; }));
    for (auto& client : clients) reset_on_close(*client);
    clients.clear();  // the clients give up
    ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.ended == CLIENTS; }))
        << "a statement went on for a client that had gone";
    for (const CancelReason stop : server.observed.stops)
        EXPECT_EQ(stop, CancelReason::client_gone);
    EXPECT_EQ(engine->idle_connections(), engine->open_connections());
    if (GetParam() == Dialect::postgresql) {
        EXPECT_EQ(endless_statements_on_server(*engine), 0);
    }
    auto page = server.send("/page");
    EXPECT_TRUE(answer_within(*page).ends_with("Seite"));
}

TEST_P(RequestStop, PastItsTimeLimitARequestIsAnswered503AndItsStatementStops) {
    TempDir dir;
    auto engine = test_engine(GetParam(), dir);
    if (!engine) ZELMO_POSTGRES_MISSING();
    StopServer server(ServerOptions{.time_limits = {.page = 300ms}}, engine);
    auto client = server.send("/endless");
    const std::string answer = answer_within(*client);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable") << answer;
    EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(TIME_LIMIT_MESSAGE)) << answer;
    ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.ended == 1; }));
    EXPECT_EQ(server.observed.stops.at(0), CancelReason::time_limit);
    EXPECT_EQ(engine->idle_connections(), engine->open_connections());
}

// A request stopped after its last statement (its client gone while the answer was made)
// commits nothing: the COMMIT refuses as the statements do.
TEST_P(RequestStop, ARequestStoppedBeforeItsCommitStoresNothing) {
    TempDir dir;
    auto engine = test_engine(GetParam(), dir);
    if (!engine) ZELMO_POSTGRES_MISSING();
    const std::string table = unique_name("stop_uncommitted");
    {
        DbSession setup = engine->session(Intent::write);
        setup.execute("CREATE TABLE " + table + " (n INTEGER)");
        setup.commit();
    }
    {
        auto cancel = std::make_shared<RequestCancel>();
        const ScopedRequestCancel scope(cancel);
        DbSession session = engine->session(Intent::write);
        session.execute("INSERT INTO " + table + " (n) VALUES (1)");
        cancel->cancel(CancelReason::client_gone);
        try {
            session.commit();
            ADD_FAILURE() << "a stopped request committed";
        } catch (const RequestCancelled& cancelled) {
            EXPECT_EQ(cancelled.reason(), CancelReason::client_gone);
        }
    }
    DbSession check = engine->session(Intent::write);
    EXPECT_EQ(check.query_one("SELECT COUNT(*) FROM " + table)->integer(0).value_or(-1), 0);
    check.execute("DROP TABLE " + table);
    check.commit();
    EXPECT_EQ(engine->idle_connections(), engine->open_connections());
}

// A write whose COMMIT waits behind another transaction's row lock (a deferred trigger
// updates a row held in another session) when its time limit comes: answered 503, it has
// stored nothing, also once the lock is gone.
TEST(RequestStopCommit, AWriteAnswered503PastItsTimeLimitHasStoredNothing) {
    TempDir dir;
    auto engine = test_engine(Dialect::postgresql, dir);
    if (!engine) ZELMO_POSTGRES_MISSING();
    const std::string table = unique_name("stop_written");
    {
        DbSession setup = engine->session(Intent::write);
        setup.execute("CREATE TABLE " + table + " (n INTEGER)");
        setup.execute("CREATE TABLE " + table + "_gate (id INTEGER PRIMARY KEY, n INTEGER)");
        setup.execute("INSERT INTO " + table + "_gate VALUES (1, 0)");
        setup.execute("CREATE FUNCTION " + table +
                      "_touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE " + table +
                      "_gate SET n = n + 1 WHERE id = 1; RETURN NULL; END $$");
        setup.execute("CREATE CONSTRAINT TRIGGER " + table + "_at_commit AFTER INSERT ON " + table +
                      " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + table +
                      "_touch()");
        setup.commit();
    }
    auto stored = [&] {
        DbSession session = engine->session();
        return session.query_one("SELECT COUNT(*) FROM " + table)->integer(0).value_or(-1);
    };
    {
        StopServer server(ServerOptions{.time_limits = {.page = 300ms}}, engine);
        server.written_table = table;
        DbSession holder = engine->session(Intent::write);
        holder.query("SELECT n FROM " + table + "_gate WHERE id = 1 FOR UPDATE");
        auto client = server.send("/write");
        const std::string answer = answer_within(*client);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable") << answer;
        EXPECT_TRUE(answer.ends_with(TIME_LIMIT_MESSAGE)) << answer;
        EXPECT_TRUE(server.observed.wait_for([](Observed& o) { return o.ended == 1; }))
            << "the COMMIT went on waiting past the request's stop";
        holder.rollback();
        ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.ended == 1; }));
        EXPECT_EQ(server.observed.stops.at(0), CancelReason::time_limit);
        EXPECT_EQ(stored(), 0);
        EXPECT_EQ(engine->idle_connections(), engine->open_connections());
    }
    DbSession cleanup = engine->session(Intent::write);
    cleanup.execute("DROP TABLE " + table + ", " + table + "_gate");
    cleanup.execute("DROP FUNCTION " + table + "_touch()");
    cleanup.commit();
}

INSTANTIATE_TEST_SUITE_P(Dialects, RequestStop,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });

// A write whose COMMIT went through before its time limit came is answered with what it did,
// however long it takes afterwards: an answer of 503 would have the user store it again.
TEST_P(RequestStop, AWriteCommittedBeforeItsTimeLimitIsAnsweredAsStored) {
    TempDir dir;
    auto engine = test_engine(GetParam(), dir);
    if (!engine) ZELMO_POSTGRES_MISSING();
    const std::string table = unique_name("stop_committed");
    {
        DbSession setup = engine->session(Intent::write);
        setup.execute("CREATE TABLE " + table + " (n INTEGER)");
        setup.commit();
    }
    {
        StopServer server(ServerOptions{.time_limits = {.page = 100ms}}, engine);
        server.written_table = table;
        server.after_commit = 600ms;  // past the limit, whatever the machine's load
        auto client = server.send("/write-then-wait");
        const std::string answer = answer_within(*client);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
        EXPECT_TRUE(answer.ends_with("gespeichert")) << answer;
        DbSession session = engine->session();
        EXPECT_EQ(session.query_one("SELECT COUNT(*) FROM " + table)->integer(0), 1);
    }
    DbSession cleanup = engine->session(Intent::write);
    cleanup.execute("DROP TABLE " + table);
    cleanup.commit();
}

TEST(RequestStopTransport, AHandlerThatNeverLooksIsStillAnsweredAtItsTimeLimit) {
    StopServer server(ServerOptions{.time_limits = {.page = 200ms}});
    auto client = server.send("/held");
    const std::string answer = answer_within(*client);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable") << answer;
    EXPECT_TRUE(answer.ends_with(TIME_LIMIT_MESSAGE)) << answer;
    server.observed.release();
    ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.ended == 1; }));
    // The connection closed after the early answer; the server goes on serving.
    auto page = server.send("/page");
    EXPECT_TRUE(answer_within(*page).ends_with("Seite"));
}

TEST(RequestStopTransport, ARouteTakesOnlyItsShareOfTheHandlerThreads) {
    StopServer server(ServerOptions{.threads = 4, .route_share = 2});
    std::vector<std::unique_ptr<LoopbackSocket>> held;
    for (int i = 0; i < 6; ++i) held.push_back(server.send("/held"));
    ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.running == 2; }));
    // Every other route still finds threads while the burst waits in its line.
    for (int i = 0; i < 3; ++i) {
        auto page = server.send("/page");
        EXPECT_TRUE(answer_within(*page).ends_with("Seite")) << "page " << i;
    }
    server.observed.release();
    for (auto& socket : held) EXPECT_TRUE(answer_within(*socket).ends_with("losgelassen"));
    EXPECT_EQ(server.observed.started, 6);
    EXPECT_EQ(server.observed.most_running, 2);
}

TEST(RequestStopTransport, ARequestWhoseClientLeftWhileItWaitedNeverRuns) {
    // One I/O thread sees the connections in the order their packets came: once a later
    // request is answered, the resets before it have been seen.
    StopServer server(ServerOptions{.threads = 2, .io_threads = 1, .route_share = 1});
    auto first = server.send("/held");
    ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.running == 1; }));
    for (int i = 0; i < 4; ++i) {
        auto gone = server.send("/held");
        reset_on_close(*gone);
    }
    auto page = server.send("/page");
    EXPECT_TRUE(answer_within(*page).ends_with("Seite"));
    server.observed.release();
    EXPECT_TRUE(answer_within(*first).ends_with("losgelassen"));
    // The line keeps its order: this one runs after the four that were given up.
    auto last = server.send("/held");
    EXPECT_TRUE(answer_within(*last).ends_with("losgelassen"));
    EXPECT_EQ(server.observed.started, 2);
}

TEST(RequestStopTransport, AClientThatEndsItsSendingSideAfterTheRequestIsAnswered) {
    // Running and waiting in the route's line: both are answered once released.
    StopServer server(ServerOptions{.threads = 2, .route_share = 1});
    auto running = server.send("/held");
    ::shutdown(running->fd(), SHUT_WR);
    ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.running == 1; }));
    auto waiting = server.send("/held", false);  // keep-alive: the end of the stream ends it
    ::shutdown(waiting->fd(), SHUT_WR);
    // A request the client ends before it is whole never runs.
    auto cut = std::make_unique<LoopbackSocket>(server.port());
    cut->send_all(server.request("/held").substr(0, 20));
    ::shutdown(cut->fd(), SHUT_WR);
    EXPECT_TRUE(closed_unanswered_within(*cut));
    server.observed.release();
    EXPECT_TRUE(answer_within(*running).ends_with("losgelassen"));
    EXPECT_TRUE(answer_within(*waiting).ends_with("losgelassen"));
    EXPECT_EQ(server.observed.started, 2);
    for (const CancelReason stop : server.observed.stops) EXPECT_EQ(stop, CancelReason::none);
}

TEST(RequestStopTransport, PagesAnswerWhileSeveralRoutesAreHeldUp) {
    // Eight threads, half of them each route's share: held-up routes leave the last ones.
    constexpr int THREADS = 8;
    const std::vector<std::string> held_paths = {"/held", "/held-2", "/held-3"};
    for (const std::size_t routes : {2u, 3u}) {
        SCOPED_TRACE(routes);
        StopServer server(ServerOptions{.threads = THREADS});
        std::vector<std::unique_ptr<LoopbackSocket>> held;
        for (std::size_t r = 0; r < routes; ++r) {
            for (int i = 0; i < 16; ++i) held.push_back(server.send(held_paths[r]));
        }
        ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.running >= 6; }));
        for (const char* path : {"/agb", "/health", "/page", "/agb"}) {
            auto page = server.send(path);
            EXPECT_EQ(status_line(answer_within(*page)), "HTTP/1.1 200 OK") << path;
        }
        EXPECT_LT(server.observed.most_running, THREADS);
        server.observed.release();
        for (auto& socket : held) EXPECT_TRUE(answer_within(*socket).ends_with("losgelassen"));
        EXPECT_EQ(server.observed.started, static_cast<int>(16 * routes));
    }
}

TEST(RequestStopTransport, PipelinedRequestsKeepTheirOrderWhileTheFirstRuns) {
    StopServer server(ServerOptions{});
    struct Case {
        const char* name;
        bool second_after_start;  // the second request arrives while the first runs
    };
    for (const Case c : {Case{"zusammen gesendet", false}, Case{"während der ersten", true}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(server.observed.mutex);
            server.observed.released = false;
            server.observed.started = 0;
        }
        LoopbackSocket socket(server.port());
        const std::string both = server.request("/held", false) + server.request("/page", true);
        if (!c.second_after_start) {
            socket.send_all(both);
        } else {
            socket.send_all(server.request("/held", false));
        }
        ASSERT_TRUE(server.observed.wait_for([](Observed& o) { return o.started == 1; }));
        if (c.second_after_start) socket.send_all(server.request("/page", true));
        server.observed.release();
        const std::string answers = answer_within(socket);
        const auto first = answers.find("losgelassen");
        const auto second = answers.find("Seite");
        ASSERT_NE(first, std::string::npos) << answers;
        ASSERT_NE(second, std::string::npos) << answers;
        EXPECT_LT(first, second) << answers;
    }
}

}  // namespace
}  // namespace zelmo::core::testing
