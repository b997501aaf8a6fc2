/*
 * Builds a working backend in its own folder and lets a benchmark call it with a method, a path
 * and a form body. The constructor's order matters: environment, data key, assembly, startup and
 * port come before the first request, and the user is read only after that request has answered
 * 200. Each later call builds a complete request with the headers a browser would send.
 */
#pragma once

// The desktop edition assembled on an SQLite file in a temporary folder, answering
// requests straight through Application::serve (no network), for the benchmarks.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/assembly/backend_application.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/record_store.h"
#include "app/core/web/form_data.h"
#include "bench_temp.h"
#include "string_body.h"

namespace zelmo::bench {

using namespace zelmo::core;

constexpr int PORT = 8000;

struct DesktopBackend {
    BenchTempDir temp;
    std::filesystem::path dir = temp.path();
    FixedEnvironment env;
    std::unique_ptr<zelmo::BackendApplication> backend;
    User user;

    explicit DesktopBackend(const std::string& name) : temp("bench-" + name) {
        env.set("HOME", dir.string());
        env.set("ZELMO_DATA_DIR", (dir / "daten").string());
        env.set("ZELMO_MODE", "desktop");
        install_data_key(data_key_text(data_key_sources(env)));
        backend = zelmo::assemble_backend(env, [](const std::filesystem::path&) { return true; });
        backend->app->run_startup();
        backend->app->set_port(PORT);
        if (serve("GET", "/quotes").status != 200) throw std::runtime_error("no quote list");
        DbSession session = backend->engine->session();
        user = find_records<User>(session).at(0);
    }
    // Ends the backend before temp removes the folder with its database.
    ~DesktopBackend() { backend.reset(); }

    Response serve(const std::string& method, const std::string& path, std::string body = {}) {
        Request request;
        request.method = method;
        // "/a?x=1" becomes path "/a" and raw query "x=1"; without a question mark, substr takes
        // the whole text as the path.
        const auto query = path.find('?');
        request.path = path.substr(0, query);
        if (query != std::string::npos) request.raw_query = path.substr(query + 1);
        request.query = parse_urlencoded(request.raw_query);
        // Both headers name the port given to set_port.
        request.headers = {{"Host", "127.0.0.1:" + std::to_string(PORT)},
                           {"Origin", "http://127.0.0.1:" + std::to_string(PORT)}};
        if (!body.empty()) {
            request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
            request.headers.emplace_back("Content-Length", std::to_string(body.size()));
        }
        StringBody source(std::move(body));
        return backend->app->serve(request, source);
    }
};

}  // namespace zelmo::bench
