#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly/backend_application.h"
#include "app/core/accounts/signin.h"
#include "app/core/accounts/signin_guard.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/web/server.h"
#include "core/db/db_test_support.h"
#include "support/loopback_socket.h"

namespace zelmo::core::testing {

// The whole assembled backend on a loopback port chosen by the system, in a temporary
// data folder. Desktop edition unless the settings say otherwise. Folder openings are
// recorded instead of starting a file manager.
class BackendServer {
  public:
    explicit BackendServer(std::map<std::string, std::string> settings = {
                               {"ZELMO_MODE", "desktop"}}) {
        env_.set("HOME", dir_.path().string());
        env_.set("ZELMO_DATA_DIR", (dir_.path() / "daten").string());
        for (auto& [name, value] : settings) env_.set(name, value);
        install_data_key(data_key_text(data_key_sources(env_)));
        backend_ = zelmo::assemble_backend(env_, [this](const std::filesystem::path& folder) {
            std::lock_guard lock(mutex_);
            opened_.push_back(folder);
            return open_succeeds_;
        });
        backend_->app->run_startup();
        server_ = std::make_unique<HttpServer>(
            *backend_->app, ServerOptions{.threads = 16,
                                          .own_pool_paths = {std::string(PASSWORD_SIGN_IN_PATH)},
                                          .own_pool_threads = sign_in_handler_threads()});
        port_ = server_->bind(0);
        backend_->app->set_port(port_);
        thread_ = std::thread([this] { server_->listen(); });
        while (!server_->is_running()) std::this_thread::yield();
    }
    ~BackendServer() {
        server_->stop();
        thread_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }
    const Environment& env() const { return env_; }
    std::filesystem::path data_dir() const { return dir_.path() / "daten"; }
    zelmo::BackendApplication& backend() { return *backend_; }
    DbSession db() { return backend_->engine->session(); }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_keep_alive(false);
        // Uploads of a few megabytes on a busy machine take longer than the 5 s default.
        c.set_read_timeout(60);
        c.set_write_timeout(60);
        return c;
    }
    // A client whose unsafe requests carry the server's own origin.
    httplib::Client same_origin_client() const {
        auto c = client();
        c.set_default_headers({{"Origin", origin()}});
        return c;
    }
    // The session cookie header of a signed session.
    // A signed-in session carries an id of its own, as a sign-in gives it.
    std::string session_cookie(nlohmann::ordered_json session) const {
        if (session.contains("user_id") && !session.contains("sid"))
            session["sid"] = "test-session-" + session["user_id"].dump();
        return backend_->settings.session_cookie_name + "=" +
               backend_->app->session_signer().sign(session);
    }

    // Sends bytes as they are and returns the whole answer.
    std::string raw(const std::string& bytes) const {
        return zelmo::testing::raw_request(port_, bytes);
    }

    std::vector<std::filesystem::path> opened_folders() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    void set_open_succeeds(bool succeeds) {
        std::lock_guard lock(mutex_);
        open_succeeds_ = succeeds;
    }

  private:
    TempDir dir_;
    FixedEnvironment env_;
    std::unique_ptr<zelmo::BackendApplication> backend_;
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::filesystem::path> opened_;
    bool open_succeeds_ = true;
};

}  // namespace zelmo::core::testing
