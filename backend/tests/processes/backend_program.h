#pragma once

// A real backend program in web mode for the process tests on a PostgreSQL cluster of their
// own: started with the start-up administrator, its home and data folder under `folder`,
// and the administrator's sign-in.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/backend_process.h"

namespace zelmo::testing {

inline constexpr const char* ADMIN_PASSWORD = "Start-Passwort-1";

struct Program {
    std::unique_ptr<Backend> process;
    int port = 0;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60);
        c.set_connection_timeout(10);
        return c;
    }
};

// Not waited for; `keys` names the program's session secret and data key ("<keys> session
// secret", "<keys> data key"), `extra` adds to its environment.
inline Program launch_program(const std::filesystem::path& folder, const std::string& database_url,
                              const std::string& keys, const std::vector<std::string>& extra = {}) {
    Program p;
    p.port = free_port();
    std::filesystem::create_directories(folder);
    std::vector<std::string> env = {"HOME=" + folder.string(),
                                    "PATH=/usr/bin:/bin",
                                    "ZELMO_MODE=web",
                                    "SECRET_KEY=" + keys + " session secret",
                                    "DATA_ENCRYPTION_KEY=" + keys + " data key",
                                    "DATABASE_URL=" + database_url,
                                    "ALLOW_BOOTSTRAP_ADMIN=true",
                                    std::string("BOOTSTRAP_ADMIN_PASSWORD=") + ADMIN_PASSWORD,
                                    "LOGIN_ADDRESS_ATTEMPT_LIMIT=100000",
                                    "ZELMO_DATA_DIR=" + (folder / "daten").string()};
    env.insert(env.end(), extra.begin(), extra.end());
    p.process = std::make_unique<Backend>(
        std::vector<std::string>{"--port", std::to_string(p.port)}, env, folder);
    return p;
}

// The session cookie of the start-up administrator's sign-in; empty when refused.
inline std::string sign_in(const Program& p) {
    auto res = p.client().Post(
        "/login", {{"Origin", p.origin()}},
        httplib::Params{{"username", "admin"}, {"password", ADMIN_PASSWORD}, {"next", "/"}});
    if (!res || res->status != 303) return {};
    for (const auto& [header, value] : res->headers) {
        if (header == "Set-Cookie" && value.rfind("zavovez_session=", 0) == 0)
            return value.substr(0, value.find(';'));
    }
    return {};
}

}  // namespace zelmo::testing
