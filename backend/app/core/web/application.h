#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "app/core/db/storage_failures.h"
#include "app/core/platform/settings.h"
#include "app/core/web/request.h"
#include "app/core/web/request_context.h"
#include "app/core/web/response.h"
#include "app/core/web/route_table.h"
#include "app/core/web/session.h"
#include "app/core/web/static_files.h"
#include "app/core/web/templates.h"

namespace zelmo::core {

// How the transport hands a request body to the frame, so that the frame reads
// it only after the origin guard and within the route's limits.
class BodySource {
  public:
    struct Part {
        std::string name;
        std::string filename;
        std::string content_type;
    };
    using DataSink = std::function<bool(std::string_view)>;  // false stops reading

    virtual ~BodySource() = default;
    virtual bool has_body() const = 0;
    virtual std::optional<std::uint64_t> content_length() const = 0;
    virtual bool is_multipart() const = 0;
    // False when reading failed or a sink stopped it.
    virtual bool read(const DataSink& on_data) = 0;
    virtual bool read_multipart(const std::function<bool(const Part&)>& on_part,
                                const DataSink& on_data) = 0;
};

// What other subsystems hand to the assembly.
struct ApplicationOptions {
    std::string session_secret;  // from the session secret rules; must not be empty
    std::filesystem::path resource_dir = ZELMO_SOURCE_RESOURCE_DIR;  // holds templates/ and static/
    std::chrono::seconds session_max_age = std::chrono::hours(24 * 14);
    RequestServicesFactory services;  // the per-request database session and user
    // The route table (position, method, path, handler name, owner); the assembly
    // passes its own. Rows whose handler nobody binds are left out.
    std::span<const RouteRow> route_rows;
    // Each module binds its handlers by name (the frame binds its own first).
    std::vector<std::function<void(RouteBindings&)>> route_bindings;
    // Routes outside the table, at positions of their own (test routes).
    std::vector<std::function<void(RouteTable&)>> route_registrars;
    // Add template globals and functions (format_money, display_text, ...).
    std::vector<std::function<void(TemplateEngine&)>> template_setup;
    // The start-up step, run once before the server listens.
    std::vector<std::function<void()>> startup;
    // Runs before the request validation of every route (its context has no parameters
    // yet; the services it makes go on to the handler): the sign-in check of the routes
    // that need a user, so a signed-out request is sent to the sign-in page whatever it posts.
    std::function<void(RequestContext&, const Route&)> route_guard;
};

// Says whether a repeated failure is to be logged now: the first time, then at most once per
// interval; the rest are counted and the count is handed to the next one logged.
class ThrottledLog {
  public:
    explicit ThrottledLog(std::chrono::seconds interval = std::chrono::seconds(60))
        : interval_(interval) {}
    // No value: not now. Otherwise how many were left out since the last one logged.
    std::optional<std::size_t> due(std::chrono::steady_clock::time_point now);

  private:
    std::mutex mutex_;
    std::chrono::seconds interval_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::size_t left_out_ = 0;
};

inline constexpr const char* DISK_FULL_MESSAGE =
    "Der Speicherplatz ist voll; die Änderung wurde nicht gespeichert.";
inline constexpr const char* DATABASE_UNAVAILABLE_MESSAGE =
    "Die Datenbank ist gerade nicht erreichbar; bitte in einem Moment erneut versuchen.";
// Seconds a client is asked to wait before it tries again while the database is away.
inline constexpr const char* DATABASE_RETRY_AFTER = "5";

inline constexpr const char* TIME_LIMIT_MESSAGE =
    "Die Anfrage hat zu lange gedauert und wurde abgebrochen; bitte in einem Moment erneut "
    "versuchen.";
// Seconds a client is asked to wait before it tries a request again that ran out of time.
inline constexpr const char* TIME_LIMIT_RETRY_AFTER = "10";

// The one HTTP application: settings, session signer, templates, static files and the
// route table, fixed at assembly. serve() is the whole request frame.
class Application {
  public:
    Application(const Settings& settings, ApplicationOptions options);

    const Settings& settings() const { return settings_; }
    const RouteTable& routes() const { return routes_; }
    const TemplateEngine& templates() const { return *templates_; }
    const SessionSigner& session_signer() const { return signer_; }

    // The port the server listens on; the desktop edition accepts only this Host.
    void set_port(int port) { port_ = port; }
    void run_startup() const;

    // From the outside in: error layer, Host check (desktop), origin guard, body within
    // the route's limits, session, error handler, validation, route.
    Response serve(Request& request, BodySource& body) const;
    // 503 with Retry-After for a request stopped at its time limit (one whose client has
    // gone gets the same, which nobody reads).
    Response time_limit_answer(const Request& request) const;

  private:
    std::optional<Response> screen(const Request& request) const;
    std::optional<Response> read_body(Request& request, BodySource& body) const;
    Response handle(Request& request) const;
    Response route(Request& request, Session& session) const;
    // A refused request: plain text, or for a browser the message inside the page frame.
    Response error_answer(const Request& request, int status, const std::string& message) const;
    std::string route_name_for(const Request& request) const;
    // 507 for a full disk, 503 with Retry-After for a database out of reach; each logged at
    // most once a minute with the count of the ones not logged.
    Response storage_failure_answer(const Request& request, StorageFailure failure,
                                    const std::exception& error) const;

    Settings settings_;
    ApplicationOptions options_;
    SessionSigner signer_;
    std::unique_ptr<TemplateEngine> templates_;
    StaticFiles static_files_;
    RouteTable routes_;
    std::atomic<int> port_{0};
    mutable ThrottledLog disk_full_log_;
    mutable ThrottledLog unavailable_log_;
};

// Assembles the application: start refusals, session, origin guard, templates with their
// globals, static files, the frame routes and every registered route. Throws on refusal.
std::unique_ptr<Application> build_application(const Settings& settings,
                                               ApplicationOptions options);

// Origin guard: true when Origin or Referer names the request's own scheme and host.
bool request_has_trusted_origin(const Request& request);
// For a GET that acts (starting a program): true when Sec-Fetch-Site says cross-site or
// same-site, or when a Referer is sent that does not name our own origin. A request
// without either header (typed address, the shell) is not refused.
bool request_comes_from_elsewhere(const Request& request);
// The desktop edition's Host check: 127.0.0.1 or localhost, without a port or with this one.
bool is_local_host_header(std::string_view host, int port);
// False when the path, a query or form name or value, or an upload's field or file
// name is not UTF-8; such a request is refused with 400 before any handler runs.
bool request_is_valid_utf8(const Request& request);
// "std::runtime_error" for the type of an exception, as the log shows it.
std::string demangled_type_name(const std::type_info& type);
// True when the Accept header ranks text/html at least as high as any other named type
// (what browsers send for a page or a form); "*/*" alone is no preference.
bool prefers_html(const Request& request);
// Where the error page leads back to: the Referer's path and query when it is this site's
// own page, else "/dashboard".
std::string error_page_back_target(const Request& request);
// "/login?next=" with the path and query percent-encoded.
std::string login_redirect_target(const Request& request);

}  // namespace zelmo::core
