// zelmo_backend: the local HTTP server of ZELMO Zavovez. This file holds only the
// command line and the order of start-up; each step lives in app/.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/assembly/backend_application.h"
#include "app/core/accounts/signin.h"
#include "app/core/accounts/signin_guard.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_settings.h"
#include "app/core/platform/command_line.h"
#include "app/core/platform/listening_socket.h"
#include "app/core/platform/logging.h"
#include "app/core/platform/memory.h"
#include "app/core/platform/runtime.h"
#include "app/core/platform/settings.h"
#include "app/core/platform/start_checks.h"
#include "app/core/platform/stop_signals.h"
#include "app/core/security/passwords.h"
#include "app/core/web/server.h"

namespace core = zelmo::core;

namespace {

constexpr const char* START_FAILED = "Das lokale Backend konnte nicht gestartet werden";

// The settings that need nothing but the environment, checked before the port is taken and
// the data folder touched: a start they refuse leaves no trace. The application reads
// them again, from the same environment, when it is assembled.
void check_settings() {
    const auto& env = core::process_environment();
    const auto settings = core::read_settings(env);
    core::check_start_refusals(settings);
    core::check_cookie_name("SESSION_COOKIE_NAME", settings.session_cookie_name);
    if (settings.desktop_mode) return;  // the keys and the database lie in the data folder
    core::check_database_address(core::read_database_settings(env, false, "").database_url);
    core::data_key_text(core::data_key_sources(env));
    core::secret_key(core::session_secret_sources(env));
}

// Start-up work, then the server on the port taken before; returns the exit status.
int serve(core::ListeningSocket listening, core::StopSignals& stop_signals) {
    auto log = core::logger("zelmo_backend");
    std::unique_ptr<zelmo::BackendApplication> backend;
    std::unique_ptr<core::HttpServer> server;
    int port = 0;
    try {
        core::install_data_key(core::data_key_text(core::data_key_sources()));
        backend = zelmo::assemble_backend();
        log->info("ZELMO Zavovez {} startet ({})", core::app_version(),
                  backend->settings.desktop_mode ? "Desktop" : "Web");
        backend->app->run_startup();
        // The health route needs no database and no file: the shell's probe gets it from
        // the I/O threads even while every handler thread is busy. Sign-ins run on threads
        // of their own, so a flood of them never delays the pages.
        server = std::make_unique<core::HttpServer>(
            *backend->app,
            core::ServerOptions{.inline_paths = {"/health", "/health/"},
                                .own_pool_paths = {std::string(core::PASSWORD_SIGN_IN_PATH)},
                                .own_pool_threads = core::sign_in_handler_threads()});
        // The port was taken first; connections that arrived meanwhile waited in its queue
        // and are accepted only now, after all start-up work, so the first healthy answer
        // means the backend is ready.
        port = server->adopt(listening.release());
    } catch (...) {
        core::log_error_with_trace(*log, START_FAILED);
        std::cerr << START_FAILED << "\n"
                  << core::exception_trace(std::current_exception()) << "\n";
        return 1;
    }

    backend->app->set_port(port);
    auto subscription = stop_signals.on_stop([&server] { server->stop(); });
    const core::IdleMemoryReturn idle_memory_return(
        std::chrono::seconds(2), [&backend] { backend->engine->release_idle_memory(); });
    log->info("Lauscht auf http://127.0.0.1:{}", port);
    try {
        if (!server->listen()) throw std::runtime_error("Der HTTP-Server konnte nicht laufen");
    } catch (...) {
        core::log_error_with_trace(*log, START_FAILED);
        return 1;
    }
    log->info("Beendet");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    core::bound_allocator_arenas();
    core::fix_allocator_thresholds();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = core::parse_backend_command_line(args);
    if (const auto* exit = std::get_if<core::CommandLineExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    const auto& options = std::get<core::BackendOptions>(parsed);

    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the process
    core::StopSignals stop_signals;
    core::fill_in_run_mode();

    // Settings, then the port, then the data folder: a start that cannot serve (bad
    // settings, a port another process holds) ends before it creates or changes anything
    // there, so it can only say why on standard error.
    try {
        check_settings();
    } catch (...) {
        std::cerr << START_FAILED << "\n"
                  << core::exception_trace(std::current_exception()) << "\n";
        return 1;
    }
    std::optional<core::ListeningSocket> listening;
    try {
        listening.emplace(core::ListeningSocket::bind_loopback(static_cast<int>(options.port)));
    } catch (const core::PortUnavailable& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }

    try {
        core::open_log_file(core::runtime_log_path());
    } catch (...) {
        std::cerr << "Die Protokolldatei kann nicht geöffnet werden\n"
                  << core::exception_trace(std::current_exception()) << "\n";
        return 1;
    }
    return serve(std::move(*listening), stop_signals);
}
