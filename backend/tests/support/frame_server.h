/*
 * Runs an Application behind a real HttpServer on a loopback port, and offers a private copy of
 * the resource folders that tests may change. FrameServer builds the application, binds, and
 * listens on its own thread; its constructor returns once the server runs, so client() and raw()
 * can be used at once.
 */
#pragma once

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/assembly/route_positions.h"
#include "app/core/platform/settings.h"
#include "app/core/web/application.h"
#include "app/core/web/server.h"
#include "support/loopback_socket.h"
#include "support/settings_from.h"
#include "support/temp_dir.h"

namespace zelmo::core::testing {

using zelmo::testing::settings_from;

// A copy of the templates and static folders with extra test templates.
class ResourceFolder {
  public:
    explicit ResourceFolder(const std::map<std::string, std::string>& extra_templates = {}) {
        std::filesystem::path source = ZELMO_SOURCE_RESOURCE_DIR;
        std::filesystem::copy(source / "templates", path() / "templates",
                              std::filesystem::copy_options::recursive);
        std::filesystem::copy(source / "static", path() / "static",
                              std::filesystem::copy_options::recursive);
        // Written after the copy, so an extra template with the name of a shipped one replaces it
        // in this folder only.
        for (const auto& [name, text] : extra_templates) {
            std::ofstream(path() / "templates" / name, std::ios::binary) << text;
        }
    }
    const std::filesystem::path& path() const { return root_.path(); }

  private:
    zelmo::testing::TempDir root_{"zelmo-frame"};
};

// The real application and server on a loopback port chosen by the system.
class FrameServer {
  public:
    FrameServer(const Settings& settings, ApplicationOptions options) {
        // Defaults fill only what the caller left empty.
        if (options.session_secret.empty()) options.session_secret = "test-session-secret";
        if (options.route_rows.empty()) options.route_rows = zelmo::ROUTE_TABLE;
        app_ = build_application(settings, std::move(options));
        server_ = std::make_unique<HttpServer>(*app_, ServerOptions{.threads = 8});
        // Binding comes first because port 0 lets the system choose. The application learns the
        // port before the thread starts, so no request is handled without it.
        port_ = server_->bind(0);
        app_->set_port(port_);
        thread_ = std::thread([this] { server_->listen(); });
        while (!server_->is_running()) std::this_thread::yield();
    }
    // stop() makes listen() return, so the join can end; destroying a thread that is still
    // joinable would terminate the program.
    ~FrameServer() {
        server_->stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }
    const Application& app() const { return *app_; }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_keep_alive(false);
        return c;
    }

    // Sends bytes as they are (for requests an ordinary client cannot make) and
    // returns the whole answer.
    std::string raw(const std::string& bytes) const {
        return zelmo::testing::raw_request(port_, bytes);
    }

  private:
    // Declared before server_, which is built on it, and therefore destroyed after it.
    std::unique_ptr<Application> app_;
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace zelmo::core::testing
