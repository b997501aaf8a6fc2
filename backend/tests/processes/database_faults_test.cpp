// Real backend programs on a PostgreSQL cluster of the test's own: a server stopped or
// restarted under load answers 503 with Retry-After and never a server error, and every
// write answered as stored is stored; pools larger than the server allows wait for a slot
// and give their idle connections back, so an administrator can still connect; a pooler in
// transaction mode is refused at start, naming session mode, and session mode serves.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/db/engine.h"
#include "processes/backend_program.h"
#include "processes/private_postgres.h"
#include "support/backend_process.h"
#include "support/server_required.h"

namespace zelmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* UNAVAILABLE =
    "Die Datenbank ist gerade nicht erreichbar; bitte in einem Moment erneut versuchen.";

class DatabaseFaults : public ::testing::Test {
  protected:
    Program launch(const std::string& name, const std::string& database_url,
                   const std::vector<std::string>& extra = {}) {
        return launch_program(dir_.path() / name, database_url, "database faults", extra);
    }
    Program start(const std::string& name, const std::string& database_url,
                  const std::vector<std::string>& extra = {}) {
        Program p = launch(name, database_url, extra);
        EXPECT_TRUE(p.process->wait_until_healthy(p.port)) << name << ": " << p.process->err();
        return p;
    }

    // Creates a parameter; the answer's status, and the new id when it answered 303.
    struct Write {
        int status = 0;  // 0: no answer
        std::string id;
        std::string retry_after;
        std::string body;
    };
    static Write create_parameter(const Program& p, const std::string& cookie,
                                  const std::string& name) {
        auto res = p.client().Post(
            "/settings/parameters", {{"Origin", p.origin()}, {"Cookie", cookie}},
            httplib::Params{
                {"name", name}, {"category", "Material"}, {"first_x", "1"}, {"first_y", "2"}});
        Write w;
        if (!res) return w;
        w.status = res->status;
        w.retry_after = res->get_header_value("Retry-After");
        w.body = res->body;
        if (res->status == 303) {
            // Any other redirect (to the sign-in page) is no stored write.
            const std::string location = res->get_header_value("Location");
            if (location.rfind("/settings/parameters/", 0) == 0)
                w.id = location.substr(location.rfind('/') + 1);
            else
                w.status = -303;
        }
        return w;
    }

    // How many of the ids are not stored.
    static std::size_t missing(const std::string& url, const std::vector<std::string>& ids) {
        core::Engine::Options options;
        options.connection = core::engine_options_for(url);
        auto engine = core::Engine::create(options);
        core::DbSession session = engine->session();
        std::size_t n = 0;
        for (const auto& id : ids) {
            n += session.query_one("SELECT 1 FROM zavovez_calculation_parameters WHERE id = :id",
                                   {{"id", static_cast<std::int64_t>(std::stoll(id))}})
                         .has_value()
                     ? 0
                     : 1;
        }
        return n;
    }

    TempDir dir_{"zelmo-db-faults"};
};

TEST_F(DatabaseFaults, AStoppedOrRestartedServerAnswers503AndEveryAnsweredWriteIsStored) {
    PrivatePostgres pg;
    if (!pg.ready()) ZELMO_SERVER_MISSING("no private PostgreSQL cluster could be started");
    Program a = start("a", pg.url());
    ASSERT_FALSE(HasFailure());
    const std::string cookie = sign_in(a);
    ASSERT_FALSE(cookie.empty());

    // Stopped: refused at once with 503 and Retry-After, a page for the browser.
    ASSERT_TRUE(pg.stop());
    const Write refused = create_parameter(a, cookie, "Während der Pause");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.body, UNAVAILABLE);
    EXPECT_EQ(refused.retry_after, "5");
    auto page = a.client().Get("/settings", {{"Cookie", cookie}, {"Accept", "text/html"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 503);
    EXPECT_NE(page->body.find("class=\"site-header\""), std::string::npos);
    EXPECT_NE(page->body.find(UNAVAILABLE), std::string::npos);
    ASSERT_TRUE(pg.start());
    const Write after = create_parameter(a, cookie, "Nach dem Start");
    EXPECT_EQ(after.status, 303) << after.body;

    // Restarted while 16 clients write: each client writes on until it has had three
    // answers after the restart.
    constexpr int CLIENTS = 16;
    std::atomic<bool> restarted{false};
    std::atomic<int> started_clients{0};
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::string> ids;
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            int after_restart = 0;
            for (int i = 0; after_restart < 3 && i < 400; ++i) {
                const bool late = restarted.load();
                const Write w = create_parameter(
                    a, cookie, "Last " + std::to_string(c) + "-" + std::to_string(i));
                if (i == 2) ++started_clients;
                if (late) ++after_restart;
                std::lock_guard lock(mutex);
                ++statuses[w.status];
                if (w.status == 303) ids.push_back(w.id);
                if (w.status == 503) {
                    EXPECT_EQ(w.retry_after, "5");
                }
            }
        });
    }
    while (started_clients.load() < CLIENTS) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(pg.restart());
    restarted = true;
    for (auto& t : clients) t.join();

    for (const auto& [status, count] : statuses)
        EXPECT_TRUE(status == 303 || status == 503) << count << " answers " << status;
    if (!after.id.empty()) ids.push_back(after.id);
    EXPECT_EQ(missing(pg.url(), ids), 0u) << "of " << ids.size() << " answered writes";
}

TEST_F(DatabaseFaults, PoolsLargerThanTheServerAllowsWaitForASlotAndGiveIdleOnesBack) {
    // 12 slots for two programs whose pools may open 20 each.
    PrivatePostgres pg("-c max_connections=12");
    if (!pg.ready()) ZELMO_SERVER_MISSING("no private PostgreSQL cluster could be started");
    Program a = start("a", pg.url(), {"DB_POOL_IDLE_SECONDS=1"});
    Program b = start("b", pg.url(), {"DB_POOL_IDLE_SECONDS=1"});
    ASSERT_FALSE(HasFailure());
    const std::string cookie = sign_in(a);
    ASSERT_FALSE(cookie.empty());

    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::string> ids;
    std::vector<std::thread> clients;
    for (int c = 0; c < 24; ++c) {
        clients.emplace_back([&, c] {
            const Program& p = c % 2 == 0 ? a : b;
            for (int i = 0; i < 6; ++i) {
                const Write w = create_parameter(
                    p, cookie, "Slot " + std::to_string(c) + "-" + std::to_string(i));
                auto list = p.client().Get("/dashboard", {{"Cookie", cookie}});
                std::lock_guard lock(mutex);
                ++statuses[w.status];
                ++statuses[list ? list->status : 0];
                if (w.status == 303) ids.push_back(w.id);
            }
        });
    }
    for (auto& t : clients) t.join();
    for (const auto& [status, count] : statuses)
        EXPECT_TRUE(status == 200 || status == 303) << count << " answers " << status;

    // The idle connections beyond the kept ones close after their idle second: an
    // administrator's psql gets in again.
    bool connects = false;
    for (int i = 0; i < 150 && !connects; ++i) {
        connects = pg.psql_connects();
        if (!connects) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(connects) << pg.log();
    EXPECT_EQ(missing(pg.url(), ids), 0u) << "of " << ids.size() << " answered writes";
}

// A sign-out while the database cannot take it (stopped, as when its disk is full) still
// signs out: the browser's cookie is cleared, the process that signed out refuses the session
// at once, and once the database is back the end is recorded, so every process refuses it.
TEST_F(DatabaseFaults, ASignOutWhileTheDatabaseIsAwayEndsTheSessionEverywhere) {
    PrivatePostgres pg;
    if (!pg.ready()) ZELMO_SERVER_MISSING("no private PostgreSQL cluster could be started");
    Program a = start("a", pg.url());
    Program b = start("b", pg.url());
    ASSERT_FALSE(HasFailure());
    // The schema upkeep's server notices ("already exists, skipping") go to the log.
    for (const Program* p : {&a, &b})
        EXPECT_EQ(p->process->err().find("NOTICE"), std::string::npos) << p->process->err();
    const std::string cookie = sign_in(a);
    ASSERT_FALSE(cookie.empty());
    auto dashboard = [&](const Program& p) {
        return p.client().Get("/dashboard", {{"Cookie", cookie}});
    };
    ASSERT_EQ(dashboard(b)->status, 200);

    ASSERT_TRUE(pg.stop());
    auto out = a.client().Get("/logout", {{"Cookie", cookie}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303) << out->body;
    std::string cleared;
    for (const auto& [header, value] : out->headers) {
        if (header == "Set-Cookie" && value.rfind("zavovez_session=", 0) == 0) cleared = value;
    }
    EXPECT_FALSE(cleared.empty()) << "the sign-out must set the session cookie anew";
    EXPECT_EQ(cleared.rfind(cookie + ";", 0), std::string::npos) << cleared;
    auto refused = dashboard(a);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 303) << refused->body;
    EXPECT_EQ(refused->get_header_value("Location").rfind("/login", 0), 0u);

    ASSERT_TRUE(pg.start());
    // Recorded as soon as the database takes it (tried again every second).
    bool everywhere = false;
    for (const auto give_up = std::chrono::steady_clock::now() + 30s;
         !everywhere && std::chrono::steady_clock::now() < give_up;) {
        auto replay = dashboard(b);
        everywhere = replay && replay->status == 303 &&
                     replay->get_header_value("Location").rfind("/login", 0) == 0;
        if (!everywhere) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(everywhere) << "the other process still serves the ended session";
    EXPECT_EQ(dashboard(a)->status, 303);
}

// pgbouncer in front of the private cluster, as the postgres user, ended with the test.
class Pgbouncer {
  public:
    Pgbouncer(const PrivatePostgres& pg, const std::string& mode) : port_(free_port()) {
        const auto folder = pg.folder();
        const auto config = folder / ("pgbouncer-" + mode + ".ini");
        pidfile_ = folder / ("pgbouncer-" + mode + ".pid");
        std::ofstream(config) << "[databases]\n"
                              << "postgres = host=127.0.0.1 port=" << pg.port()
                              << " dbname=postgres user=zelmo_test\n"
                              << "[pgbouncer]\n"
                              << "listen_addr = 127.0.0.1\n"
                              << "listen_port = " << port_ << "\n"
                              << "unix_socket_dir =\n"
                              << "auth_type = any\n"
                              << "pool_mode = " << mode << "\n"
                              << "default_pool_size = 50\n"
                              // After a failed server login try again at once, not after 15 s.
                              << "server_login_retry = 1\n"
                              << "max_client_conn = 200\n"
                              << "pidfile = " << pidfile_.string() << "\n"
                              << "logfile = " << (folder / ("pgbouncer-" + mode + ".log")).string()
                              << "\n";
        running_ = run_as_postgres("/usr/sbin/pgbouncer -d " + config.string());
        for (int i = 0; running_ && i < 200 && !accepts(); ++i) std::this_thread::sleep_for(20ms);
    }
    ~Pgbouncer() {
        std::ifstream in(pidfile_);
        pid_t pid = 0;
        if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
    bool running() const { return running_ && accepts(); }
    std::string url() const {
        return "postgresql://zelmo_test@127.0.0.1:" + std::to_string(port_) + "/postgres";
    }

  private:
    bool accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }
    int port_;
    std::filesystem::path pidfile_;
    bool running_ = false;
};

TEST_F(DatabaseFaults, ATransactionPoolerIsRefusedAtStartAndSessionModeServes) {
    PrivatePostgres pg;
    if (!pg.ready()) ZELMO_SERVER_MISSING("no private PostgreSQL cluster could be started");
    if (!std::filesystem::exists("/usr/sbin/pgbouncer"))
        ZELMO_SERVER_MISSING("pgbouncer is not installed (scripts/install-deps)");

    {
        Pgbouncer transaction(pg, "transaction");
        ASSERT_TRUE(transaction.running());
        for (const char* name : {"t1", "t2"}) {
            Program p = launch(name, transaction.url());
            EXPECT_FALSE(p.process->wait_until_healthy(p.port)) << name;
            EXPECT_EQ(p.process->wait(30s), std::optional<int>(1)) << name;
            const std::string err = p.process->err();
            EXPECT_NE(err.find("Sitzungsmodus"), std::string::npos) << err;
            EXPECT_NE(err.find("pool_mode = session"), std::string::npos) << err;
            EXPECT_EQ(err.find("prepared statement"), std::string::npos) << err;
        }
    }

    Pgbouncer session(pg, "session");
    ASSERT_TRUE(session.running());
    Program a = start("s1", session.url());
    Program b = start("s2", session.url());
    ASSERT_FALSE(HasFailure());
    const std::string cookie = sign_in(a);
    ASSERT_FALSE(cookie.empty());
    std::vector<std::thread> clients;
    std::atomic<int> created{0};
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            const Program& p = c % 2 == 0 ? a : b;
            for (int i = 0; i < 10; ++i) {
                const Write w = create_parameter(
                    p, cookie, "Sitzung " + std::to_string(c) + "-" + std::to_string(i));
                EXPECT_EQ(w.status, 303) << w.body;
                if (w.status == 303) ++created;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(created.load(), 80);
}

// Behind pgbouncer in session mode a server connection that PostgreSQL ends reaches the
// program as the pooler's own error ("server conn crashed?", 08P01) or a closed connection:
// every such answer is 503 with Retry-After, never a server error, and every write answered
// as stored is stored.
TEST_F(DatabaseFaults, ServerConnectionsLostBehindAPoolerAnswer503) {
    PrivatePostgres pg;
    if (!pg.ready()) ZELMO_SERVER_MISSING("no private PostgreSQL cluster could be started");
    if (!std::filesystem::exists("/usr/sbin/pgbouncer"))
        ZELMO_SERVER_MISSING("pgbouncer is not installed (scripts/install-deps)");
    Pgbouncer session(pg, "session");
    ASSERT_TRUE(session.running());
    Program a = start("a", session.url());
    ASSERT_FALSE(HasFailure());
    const std::string cookie = sign_in(a);
    ASSERT_FALSE(cookie.empty());

    std::atomic<bool> done{false};
    std::atomic<int> stored_count{0};
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::string> ids;
    std::vector<std::string> odd;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; !done.load() && i < 2000; ++i) {
                const Write w = create_parameter(
                    a, cookie, "Pooler " + std::to_string(c) + "-" + std::to_string(i));
                std::lock_guard lock(mutex);
                ++statuses[w.status];
                if (w.status == 303) {
                    ids.push_back(w.id);
                    ++stored_count;
                } else if (w.status != 503 || w.retry_after != "5") {
                    odd.push_back(std::to_string(w.status) + " " + w.retry_after + ": " + w.body);
                }
            }
        });
    }
    // Six times the server ends every connection while the clients write; each time the
    // writes go on afterwards.
    for (int round = 0; round < 6; ++round) {
        const int before = stored_count.load();
        for (const auto give_up = std::chrono::steady_clock::now() + 60s;
             stored_count.load() < before + 20 && std::chrono::steady_clock::now() < give_up;)
            std::this_thread::sleep_for(20ms);
        EXPECT_GE(stored_count.load(), before + 20) << "round " << round;
        EXPECT_TRUE(pg.restart()) << "round " << round;
    }
    const int last = stored_count.load();
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         stored_count.load() < last + 20 && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(20ms);
    done = true;
    for (auto& t : clients) t.join();

    for (const auto& [status, count] : statuses)
        EXPECT_TRUE(status == 303 || status == 503) << count << " answers " << status;
    for (std::size_t i = 0; i < odd.size() && i < 5; ++i) ADD_FAILURE() << odd[i];
    std::string seen;
    for (const auto& [status, count] : statuses)
        seen += " " + std::to_string(count) + "x" + std::to_string(status);
    EXPECT_GE(stored_count.load(), last + 20) << "writes after the last restart:" << seen;
    EXPECT_EQ(missing(pg.url(), ids), 0u) << "of " << ids.size() << " answered writes";
    EXPECT_EQ(a.process->err().find("Interner Serverfehler"), std::string::npos);
}

}  // namespace
}  // namespace zelmo::testing
