#pragma once

// A PostgreSQL cluster of one test's own, so the test may stop, restart and configure it
// (max_connections, a pooler in front) without touching the server the other tests share.
// Runs as the postgres user when the test runs as root (initdb refuses root); trust
// authentication on 127.0.0.1 only, the socket in the cluster's folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/backend_process.h"
#include "support/server_required.h"

namespace zelmo::testing {

inline const std::filesystem::path PG_BIN = "/usr/lib/postgresql/15/bin";

// Runs a command line through the shell, as the postgres user when we are root; true on
// exit status 0.
inline bool run_as_postgres(const std::string& command) {
    const std::string line = ::geteuid() == 0 ? "runuser -u postgres -- " + command : command;
    return std::system((line + " >/dev/null 2>&1").c_str()) == 0;
}

class PrivatePostgres {
  public:
    // `options` are server settings as "-c name=value" items.
    explicit PrivatePostgres(const std::string& options = {}) : options_(options) {
        if (!std::filesystem::exists(PG_BIN / "initdb")) return;
        // The postgres user must reach the folder: a world-searchable parent of our own.
        ::chmod(dir_.path().c_str(), 0755);
        if (::geteuid() == 0 && !run_as_root("chown postgres: " + dir_.path().string())) return;
        if (!run_as_postgres((PG_BIN / "initdb").string() + " -D " + data() +
                             " -U zelmo_test --auth=trust -E UTF8 --locale=C.UTF-8"))
            return;
        port_ = free_port();
        ready_ = start();
    }
    ~PrivatePostgres() {
        if (port_ != 0)
            run_as_postgres((PG_BIN / "pg_ctl").string() + " -D " + data() +
                            " -m immediate -w stop");
    }
    PrivatePostgres(const PrivatePostgres&) = delete;
    PrivatePostgres& operator=(const PrivatePostgres&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::string url(const std::string& database = "postgres") const {
        return "postgresql://zelmo_test@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

    bool start() {
        return run_as_postgres((PG_BIN / "pg_ctl").string() + " -D " + data() + " -l " +
                               (dir_.path() / "server.log").string() + " -w -t 60 -o \"" +
                               "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                               " -k " + dir_.path().string() + " -c fsync=off " + options_ +
                               "\" start");
    }
    bool stop() {
        return run_as_postgres((PG_BIN / "pg_ctl").string() + " -D " + data() + " -m fast -w stop");
    }
    bool restart() {
        return run_as_postgres((PG_BIN / "pg_ctl").string() + " -D " + data() + " -l " +
                               (dir_.path() / "server.log").string() + " -m fast -w -t 60 " +
                               "restart");
    }
    // As after a crash: no checkpoint, the server starts with recovery.
    bool stop_immediately() {
        return run_as_postgres((PG_BIN / "pg_ctl").string() + " -D " + data() +
                               " -m immediate -w stop");
    }
    // The data folder copied to `name` beside it, or put back from there (stopped server).
    bool copy_data(const std::string& name) const {
        const std::string copy = (dir_.path() / name).string();
        return run_as_postgres("rm -rf " + copy) && run_as_postgres("cp -a " + data() + " " + copy);
    }
    bool put_back_data(const std::string& name) const {
        const std::string copy = (dir_.path() / name).string();
        return run_as_postgres("rm -rf " + data()) &&
               run_as_postgres("cp -a " + copy + " " + data());
    }
    // Runs one of the cluster's programs (psql, pg_dump, pg_restore) against `database` as
    // its superuser over TCP; `arguments` follow the connection's.
    bool run_tool(const std::string& tool, const std::string& database,
                  const std::string& arguments) const {
        return run_as_postgres((PG_BIN / tool).string() + " -h 127.0.0.1 -p " +
                               std::to_string(port_) + " -U zelmo_test -d " + database + " " +
                               arguments);
    }
    // True when psql (as the cluster's superuser, over TCP) gets a connection and an answer.
    bool psql_connects() const {
        return run_as_postgres((PG_BIN / "psql").string() + " -X -q -h 127.0.0.1 -p " +
                               std::to_string(port_) + " -U zelmo_test -d postgres -c 'SELECT 1'");
    }
    std::string log() const {
        std::ifstream in(dir_.path() / "server.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    static bool run_as_root(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string data() const { return (dir_.path() / "data").string(); }

    TempDir dir_{"zelmo-private-pg"};
    std::string options_;
    int port_ = 0;
    bool ready_ = false;
};

}  // namespace zelmo::testing
