/*
 * Turns one HTTP request and its body source into a finished response. serve is the outer call: it
 * screens the head, reads the body within the route's limits, checks the text for valid UTF-8 and
 * passes on to handle, which opens the session from its cookie, calls route and writes the cookie
 * back. route answers static files itself or runs the guard and the handler, repeating a writing
 * handler after a lock conflict. Refusals travel as optional responses up to serve, failures as
 * exceptions that handle or serve turns into answers. Templates and routes are filled in the
 * constructor, before the const request methods use them; the throttled logs change later, under
 * their own mutex.
 */
#include "app/core/web/application.h"

#include <spdlog/spdlog.h>

#include <cxxabi.h>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <typeinfo>
#include <utility>

#include "app/core/db/request_cancel.h"
#include "app/core/platform/memory.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/frame_routes.h"
#include "app/core/web/http_error.h"

namespace zelmo::core {

namespace {

// How often a writing handler runs at most when the database keeps aborting it as a
// lock conflict (each conflict means another transaction got through).
constexpr int LOCK_CONFLICT_ATTEMPTS = 5;

// The first item of a comma list; header values lose ASCII blanks only.
std::string first_item(std::string_view header) {
    // Without a comma find gives npos and substr takes the whole value; "https, http" gives
    // "https", an empty header an empty string.
    return std::string(trim_ascii(header.substr(0, header.find(','))));
}

// A part the text lacks stays empty: "/a/b" gives neither, "//host/a" a netloc without a scheme.
struct Address {
    std::string scheme;
    std::string netloc;
};

// Scheme (lower-cased) and network location exactly as written, as an address parser reads them.
Address parse_address(std::string_view text) {
    Address address;
    auto colon = text.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(text[0]))) {
        auto scheme = text.substr(0, colon);
        bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7F
            // can be.
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        if (valid) {
            address.scheme = ascii_lower(scheme);
            text.remove_prefix(colon + 1);
        }
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        address.netloc = std::string(text.substr(0, text.find_first_of("/?#")));
    }
    return address;
}

Response plain(int status, std::string body) { return Response::text(std::move(body), status); }

// The quality a client gives a media type in its Accept header (1 without q); none when
// the type is not listed by name.
struct AcceptedTypes {
    // -1 lies below each real quality, so std::max replaces it with the first value found, even
    // with q=0.
    double html = -1;
    double other = -1;
};

AcceptedTypes accepted_types(std::string_view accept) {
    AcceptedTypes types;
    for (std::string_view rest = accept; !rest.empty();) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        auto semicolon = item.find(';');
        const std::string type = ascii_lower(trim_ascii(item.substr(0, semicolon)));
        double quality = 1;
        for (std::string_view params = semicolon == std::string_view::npos ? std::string_view()
                                                                           : item.substr(semicolon);
             !params.empty();) {
            // params starts with a semicolon on each round, here and after the substr at the end
            // of the loop, so one character is dropped before the next parameter is read.
            params.remove_prefix(1);
            auto next = params.find(';');
            auto param = trim_ascii(params.substr(0, next));
            if (param.starts_with("q=") || param.starts_with("Q=")) {
                // strtod needs a terminated string, which a view into the header does not give.
                const std::string value(param.substr(2));
                char* end = nullptr;
                const double q = std::strtod(value.c_str(), &end);
                // A q that is no number or lies outside 0 to 1 counts as 0, so a malformed entry
                // does not win over a well-formed one.
                quality = end != value.c_str() && q >= 0 && q <= 1 ? q : 0;
            }
            params = next == std::string_view::npos ? std::string_view() : params.substr(next);
        }
        if (type == "text/html" || type == "application/xhtml+xml") {
            types.html = std::max(types.html, quality);
        } else if (!type.empty() && !type.ends_with("/*")) {
            types.other = std::max(types.other, quality);
        }
    }
    return types;
}

// The client gets this fixed text for an unhandled exception; the exception's own text goes to the
// log.
const char* const SERVER_ERROR = "Interner Serverfehler";
const char* const INVALID_CHARACTERS = "Die Anfrage enthält ungültige Zeichen.";

}  // namespace

std::string demangled_type_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the pointer has to be released with
    // std::free and not with delete. If demangling fails, the raw type name is returned.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Covers the path and the names and values of query, form and uploads. File contents and the raw
// body are not checked, as they may be binary. It has to run after read_body, which fills form and
// files.
bool request_is_valid_utf8(const Request& request) {
    if (!is_valid_utf8(request.path)) return false;
    for (const FormData* data : {&request.query, &request.form}) {
        for (const auto& field : data->fields()) {
            if (!is_valid_utf8(field.name) || !is_valid_utf8(field.value)) return false;
        }
    }
    for (const auto& file : request.files) {
        if (!is_valid_utf8(file.field) || !is_valid_utf8(file.filename)) return false;
    }
    return true;
}

// Matches the route afresh, because the log lines that use it are written where the match made in
// route is no longer at hand.
std::string Application::route_name_for(const Request& request) const {
    auto match = routes_.match(request.method, request.path);
    return match.route != nullptr ? match.route->name : std::string("keine Route");
}

namespace {

// The scheme the client used: X-Forwarded-Proto's first item, else the server's, else https.
std::string expected_scheme(const Request& request) {
    std::string scheme;
    if (auto proto = request.header("X-Forwarded-Proto"); proto && !proto->empty())
        scheme = first_item(*proto);
    // Also reached when the header is there but its first item is blank, as in ", http".
    if (scheme.empty()) scheme = request.scheme;
    if (scheme.empty()) scheme = "https";
    return scheme;
}

// True when an Origin or Referer value names exactly this request's scheme and host.
bool names_own_origin(const Request& request, std::string_view value) {
    auto host = first_item(request.header("Host").value_or(""));
    // Without this an address with no netloc, such as "https:x", would equal a missing Host.
    if (host.empty()) return false;
    auto address = parse_address(value);
    return address.scheme == expected_scheme(request) && address.netloc == host;
}

}  // namespace

// One matching header is enough. With neither header the answer is false, so screen refuses a
// writing request that does not say where it comes from.
bool request_has_trusted_origin(const Request& request) {
    for (const char* name : {"Origin", "Referer"}) {
        auto value = request.header(name);
        if (!value || value->empty()) continue;
        if (names_own_origin(request, *value)) return true;
    }
    return false;
}

// Unlike request_has_trusted_origin, silence counts as harmless here: with neither header the
// answer is false. "same-site" counts as elsewhere because it names another origin of the same
// site; other values leave the decision to the Referer.
bool request_comes_from_elsewhere(const Request& request) {
    if (auto site = request.header("Sec-Fetch-Site")) {
        const std::string value = ascii_lower(trim_ascii(*site));
        if (value == "cross-site" || value == "same-site") return true;
    }
    if (auto referer = request.header("Referer"); referer && !referer->empty())
        return !names_own_origin(request, *referer);
    return false;
}

bool is_local_host_header(std::string_view host, int port) {
    std::string value = ascii_lower(trim_ascii(host));
    std::string with_port = ":" + std::to_string(port);
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
        if (value == name) return true;
        // With port 8000 "localhost:8000" matches and "localhost:9000" does not; with port 0 or
        // below just the bare names match.
        if (port > 0 && value == std::string(name) + with_port) return true;
    }
    return false;
}

// An address too long to carry back (a hostile or broken link) returns to the dashboard
// after the sign-in, so the redirect's head stays small.
constexpr std::size_t MAX_NEXT_BYTES = 2000;

bool prefers_html(const Request& request) {
    const auto types = accepted_types(request.header("Accept").value_or(""));
    return types.html > 0 && types.html >= types.other;
}

std::string error_page_back_target(const Request& request) {
    auto referer = request.header("Referer");
    if (!referer || referer->empty() || !names_own_origin(request, *referer)) return "/dashboard";
    std::string_view rest = *referer;
    // find cannot fail here: names_own_origin matched a non-empty netloc, and parse_address reads
    // one only after "//".
    rest.remove_prefix(rest.find("//") + 2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/dashboard";
    // Without a "#" the count is npos minus slash, still far beyond the end, and substr clamps it.
    std::string target(rest.substr(slash, rest.find('#', slash) - slash));
    // A browser reads a target starting with "//" as another host, not as a path.
    if (target.starts_with("//")) return "/dashboard";
    for (unsigned char c : target) {
        // Browsers treat a backslash in a web address like a slash and drop tabs and line breaks,
        // so "/\host" could also turn into another host.
        if (c < 0x20 || c == 0x7F || c == '\\') return "/dashboard";
    }
    return target;
}

std::string login_redirect_target(const Request& request) {
    std::string next = request.path_with_query();
    // The limit counts the bytes before encoding; exactly 2000 are still carried, and the encoded
    // form may be longer.
    if (next.size() > MAX_NEXT_BYTES) next = "/dashboard";
    return "/login?next=" + url_encode(next);
}

// The options parameter is empty once moved, so the later initialisers read options_. Members are
// initialised in the order of their declaration in the class, so options_ must stay declared
// before signer_, templates_ and static_files_.
Application::Application(const Settings& settings, ApplicationOptions options)
    : settings_(settings),
      options_(std::move(options)),
      signer_(options_.session_secret, options_.session_max_age),
      templates_(std::make_unique<TemplateEngine>(options_.resource_dir / "templates")),
      static_files_(options_.resource_dir / "static") {
    templates_->add_global("desktop_mode", settings_.desktop_mode);
    templates_->add_global("site_name", std::string(SITE_NAME));
    for (const auto& setup : options_.template_setup) setup(*templates_);
    // All bindings are gathered before add_bound_routes gets them together with the rows; the
    // registrars come last and work on the table directly.
    RouteBindings bindings;
    bind_frame_routes(bindings, settings_);
    for (const auto& bind : options_.route_bindings) bind(bindings);
    add_bound_routes(routes_, options_.route_rows, bindings);
    for (const auto& registrar : options_.route_registrars) registrar(routes_);
}

// Steps run in list order; one that throws ends the start, and the later ones do not run.
void Application::run_startup() const {
    for (const auto& step : options_.startup) step();
}

// Judges by the head alone, so serve can refuse before a byte of the body is stored. An empty
// result means the request may go on.
std::optional<Response> Application::screen(const Request& request) const {
    if (settings_.desktop_mode &&
        !is_local_host_header(request.header("Host").value_or(""), port_)) {
        return plain(403, "Zugriff verweigert: unbekannter Host.");
    }
    // A copy, so that the check sees upper case while request.method stays as it came.
    auto method = request.method;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (changes_data(method) && !request_has_trusted_origin(request))
        return plain(403, "CSRF validation failed");
    return std::nullopt;
}

// Fills request.form and request.files, or request.body, and returns an answer only to refuse.
// Without a matching route the defaults of BodyLimit apply and no upload limits.
std::optional<Response> Application::read_body(Request& request, BodySource& body) const {
    if (!body.has_body()) return std::nullopt;
    BodyLimit limit;
    std::vector<UploadLimit> upload_limits;
    if (auto match = routes_.match(request.method, request.path); match.route != nullptr) {
        limit = match.route->body_limit;
        upload_limits = match.route->upload_limits;
    }
    // Past a limit the rest is still read, and dropped, so that the client gets the
    // German answer instead of a reset connection.
    std::size_t total = 0;
    // Points into upload_limits, which must not change while the body is read.
    const UploadLimit* exceeded_upload = nullptr;
    // A declared length above the limit refuses from the outset, so nothing is stored. Without a
    // declared length this starts false and the running total decides.
    bool exceeded_body = body.content_length().value_or(0) > limit.max_bytes;
    auto refused = [&] { return exceeded_body || exceeded_upload != nullptr; };
    bool complete = false;
    if (body.is_multipart()) {
        // Points into the last element of request.files or fields. Growing either vector may move
        // its strings, but target is set anew right after each push, so it is not used stale.
        std::string* target = nullptr;
        const UploadLimit* part_limit = nullptr;
        std::vector<std::pair<std::string, std::string>> fields;
        complete = body.read_multipart(
            [&](const BodySource::Part& part) {
                if (refused()) return true;
                part_limit = nullptr;
                // A file name or a content type makes a part an upload; the others become form
                // fields.
                if (!part.filename.empty() || !part.content_type.empty()) {
                    request.files.push_back({part.name, part.filename, part.content_type, {}});
                    target = &request.files.back().content;
                    for (const auto& upload : upload_limits) {
                        if (upload.field == part.name) part_limit = &upload;
                    }
                    // A declared upload gets its room at once, up to what the body still
                    // holds: grown piece by piece, its last doubling would hold the old
                    // and the new copy together (1.5 times the file).
                    const auto length = body.content_length();
                    // The comparison keeps the unsigned subtraction from wrapping. With a length
                    // of 5,000,000, 200 bytes already read and a limit of 2,000,000, 2,000,001
                    // bytes are reserved; with a length of 1,000 it is 800.
                    if (part_limit != nullptr && length && *length > total) {
                        target->reserve(static_cast<std::size_t>(
                            std::min<std::uint64_t>(*length - total, part_limit->max_bytes + 1)));
                    }
                } else {
                    fields.emplace_back(part.name, std::string());
                    target = &fields.back().second;
                }
                return true;
            },
            [&](std::string_view data) {
                total += data.size();
                if (total > limit.max_bytes) exceeded_body = true;
                // Must stand before the append: if the declared length was already too large, no
                // part has set target and it is still null.
                if (refused()) return true;
                target->append(data);
                // Checked after the append, so the content may exceed the limit by one piece at
                // most; a file of exactly max_bytes passes.
                if (part_limit != nullptr && target->size() > part_limit->max_bytes)
                    exceeded_upload = part_limit;
                return true;
            });
        // Added only now, when each value is whole; the order of the parts and repeated names are
        // kept.
        for (auto& [name, value] : fields) request.form.add(std::move(name), std::move(value));
    } else {
        complete = body.read([&](std::string_view data) {
            total += data.size();
            if (total > limit.max_bytes) exceeded_body = true;
            if (!refused()) request.body.append(data);
            return true;
        });
        auto type = ascii_lower(request.header("Content-Type").value_or(""));
        // A prefix test, so that "; charset=UTF-8" after the type does no harm. request.body keeps
        // the raw text beside the parsed form.
        if (type.starts_with("application/x-www-form-urlencoded"))
            request.form = parse_urlencoded(request.body);
    }
    auto refuse = [](int status, const std::string& message) { return plain(status, message); };
    // The total keeps counting after an upload was refused, so both limits can be exceeded by the
    // end; the upload's message is the more precise and goes first. A body that broke off after
    // passing a limit also gets the limit's message.
    if (exceeded_upload != nullptr)
        return refuse(exceeded_upload->status, exceeded_upload->message);
    if (exceeded_body) return refuse(limit.status, limit.message);
    if (!complete) return refuse(400, "Die Anfrage konnte nicht gelesen werden.");
    return std::nullopt;
}

// The steps build on each other: screen needs only the head, the UTF-8 check needs the parsed
// form, and handle relies on both. Exceptions that handle does not answer end here as a logged
// 500.
Response Application::serve(Request& request, BodySource& body) const {
    try {
        if (auto refused = screen(request)) {
            // Drop the unread body so the connection stays in step.
            if (body.has_body()) {
                if (body.is_multipart()) {
                    body.read_multipart([](const BodySource::Part&) { return true; },
                                        [](std::string_view) { return true; });
                } else {
                    body.read([](std::string_view) { return true; });
                }
            }
            return *refused;
        }
        if (auto refused = read_body(request, body)) {
            // read_body answers in plain text; its status and message are wrapped again so that a
            // browser gets the error page.
            return error_answer(request, refused->status, refused->body);
        }
        // Nothing downstream (readers, records, templates, PDFs) has to cope with broken bytes.
        if (!request_is_valid_utf8(request)) return error_answer(request, 400, INVALID_CHARACTERS);
        return handle(request);
    } catch (const std::exception& error) {
        spdlog::error("Unbehandelter Fehler bei {} {} ({}): {}: {}", request.method, request.path,
                      route_name_for(request), demangled_type_name(typeid(error)), error.what());
    } catch (...) {
        spdlog::error("Unbehandelter Fehler bei {} {} ({}): unbekannte Ausnahme", request.method,
                      request.path, route_name_for(request));
    }
    return plain(500, SERVER_ERROR);
}

// The session outlives the try block, so changes made before an HttpError or a storage failure
// still reach the cookie.
Response Application::handle(Request& request) const {
    // At the start and at the end: a long request (an export) is followed by its own
    // idle return, also when one fell while it ran.
    struct Activity {
        Activity() { note_request_activity(); }
        ~Activity() { note_request_activity(); }
    } const activity;
    Session session;
    if (auto cookies = request.header("Cookie")) {
        if (auto value = cookie_value(*cookies, settings_.session_cookie_name)) {
            // A missing cookie or one that verify rejects is no error: the session simply stays
            // empty.
            if (auto object = signer_.verify(*value)) session = Session(*object);
        }
    }
    // Taken before the handler runs; afterwards a session emptied by a sign-out could not be told
    // from one that never existed.
    const bool had_session = !session.empty();

    Response response;
    try {
        response = route(request, session);
    } catch (const HttpError& error) {
        if (error.status() == 401) {
            response = Response::redirect(login_redirect_target(request));
        } else {
            response = error_answer(request, error.status(), error.message());
            for (const auto& [name, value] : error.headers()) response.set_header(name, value);
        }
    } catch (const RequestCancelled&) {
        response = time_limit_answer(request);
    } catch (const std::exception& error) {
        // This clause must stay behind the more specific ones, as the first that fits is taken.
        // Errors that are no storage failure go on to serve, past the cookie code, so that 500
        // sets no session cookie.
        const StorageFailure failure = storage_failure_of(error);
        if (failure == StorageFailure::none) throw;
        response = storage_failure_answer(request, failure, error);
    }

    std::string attributes = "; Path=/; HttpOnly; SameSite=lax";
    if (settings_.session_https_only || settings_.is_production) attributes += "; Secure";
    // The session's cookie first, before any cookie of the handler's own.
    if (!session.empty()) {
        // Signed and sent again with each answer while the session has content, so its Max-Age
        // starts anew with each request.
        response.headers.emplace(
            response.headers.begin(), "Set-Cookie",
            settings_.session_cookie_name + "=" + signer_.sign(session.data()) +
                "; Max-Age=" + std::to_string(signer_.max_age().count()) + attributes);
    } else if (had_session) {
        // A browser drops a cookie only if name and path match the one it holds, hence the same
        // attributes as above.
        response.headers.emplace(response.headers.begin(), "Set-Cookie",
                                 settings_.session_cookie_name +
                                     "=null; Max-Age=0; Expires=Thu, 01 Jan 1970 "
                                     "00:00:00 GMT" +
                                     attributes);
    }
    return response;
}

// None means stay silent; a number means write now and mention that many left out. With an
// interval of 60 s, calls at 0, 10, 20 and 70 s give 0, none, none and 2. Silent calls do not move
// last_, so a steady stream of failures still gets a line per interval.
std::optional<std::size_t> ThrottledLog::due(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < interval_) {
        ++left_out_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(left_out_, 0);
}

Response Application::storage_failure_answer(const Request& request, StorageFailure failure,
                                             const std::exception& error) const {
    const bool disk_full = failure == StorageFailure::disk_full;
    // Each kind has its own throttle, so a full disk does not silence the report of an unreachable
    // database. The answer to the client is not throttled.
    ThrottledLog& log = disk_full ? disk_full_log_ : unavailable_log_;
    if (const auto left_out = log.due(std::chrono::steady_clock::now())) {
        const std::string others =
            *left_out > 0 ? fmt::format(" ({} weitere seit der letzten Meldung)", *left_out) : "";
        spdlog::error("{} bei {} {} ({}): {}{}",
                      disk_full ? "Speicherplatz voll" : "Datenbank nicht erreichbar",
                      request.method, request.path, route_name_for(request), error.what(), others);
    }
    if (disk_full) return error_answer(request, 507, DISK_FULL_MESSAGE);
    Response response = error_answer(request, 503, DATABASE_UNAVAILABLE_MESSAGE);
    response.set_header("Retry-After", DATABASE_RETRY_AFTER);
    return response;
}

Response Application::time_limit_answer(const Request& request) const {
    Response response = error_answer(request, 503, TIME_LIMIT_MESSAGE);
    response.set_header("Retry-After", TIME_LIMIT_RETRY_AFTER);
    return response;
}

// Gives the page to clients that prefer HTML and plain text to the rest, with the same status and
// message either way.
Response Application::error_answer(const Request& request, int status,
                                   const std::string& message) const {
    if (!prefers_html(request) || !templates_->has_template("error.html")) {
        return plain(status, message);
    }
    // A browser gets the message inside the page frame, with a way back to the form.
    const std::string back = error_page_back_target(request);
    Session no_session;
    // The context has an empty session and a null pointer for the services, so error.html must do
    // without both; this lets it be used when the database is what failed.
    RequestContext ctx(request, {}, no_session, settings_, *templates_, nullptr);
    try {
        return page_response(ctx, "error.html",
                             {{"page_title", "Fehler"},
                              {"heading", status >= 500 ? "Fehler" : "Das ging nicht"},
                              {"message", message},
                              {"back_url", back},
                              {"back_label", back == "/dashboard" ? "Zur Übersicht" : "Zurück"}},
                             {.status = status});
    } catch (const std::exception& error) {
        // An error while drawing the error page must not replace the first one, so the client
        // still gets its status and message as text.
        spdlog::error("Fehlerseite nicht darstellbar: {}", error.what());
        return plain(status, message);
    }
}

Response Application::route(Request& request, Session& session) const {
    // Decided before the route table is asked, so neither the guard nor the retry loop applies to
    // static files.
    if (StaticFiles::owns(request.path)) {
        if (request.method != "GET" && request.method != "HEAD")
            return plain(405, "Methode nicht erlaubt");
        return static_files_.serve(request.path);
    }
    auto match = routes_.match(request.method, request.path);
    if (match.route == nullptr) {
        // 405 means the path exists for another method, 404 that no route has it.
        return match.path_matched ? plain(405, "Methode nicht erlaubt")
                                  : plain(404, "Nicht gefunden");
    }
    // A writing handler whose transaction the database aborted as a deadlock or a
    // serialisation failure is run again from the start, in a new transaction: its
    // answer is made only by the attempt that got through, its request is parsed whole
    // before the first one, and everything the failed attempt stored is rolled back.
    const bool may_retry = !match.route->read_only && changes_data(request.method);
    // A full copy, since session is a reference that the guard and the handler may change.
    const nlohmann::ordered_json session_before = session.data();
    // No end condition: the loop is left by the return or by a throw.
    for (int attempt = 1;; ++attempt) {
        try {
            // Declared inside the try, so that unwinding releases a failed attempt's services
            // before the catch block runs and the next attempt starts.
            std::unique_ptr<RequestServices> services;
            if (options_.route_guard) {
                RequestContext guarded(request, {}, session, settings_, *templates_,
                                       &options_.services, match.route->read_only, nullptr,
                                       match.route->without_transaction);
                // Runs on each attempt and before validate, so a request the guard refuses ends
                // before its parameters are looked at. The services it used are handed on to the
                // handler's context.
                options_.route_guard(guarded, *match.route);
                services = guarded.take_services();
            }
            ParamValues params = RouteTable::validate(*match.route, match, request);
            RequestContext context(request, std::move(params), session, settings_, *templates_,
                                   &options_.services, match.route->read_only, std::move(services),
                                   match.route->without_transaction);
            return match.route->handler(context);
        } catch (const DbError& error) {
            // Conflicts in attempts 1 to 4 lead to another run; one in the fifth is thrown on to
            // handle, as are other database errors at once.
            if (!may_retry || !is_lock_conflict(error) || attempt >= LOCK_CONFLICT_ATTEMPTS) throw;
            spdlog::warn("{} {}: Sperrkonflikt der Datenbank ({}), Versuch {} wird wiederholt",
                         request.method, request.path, error.sqlstate(), attempt);
            // Drops what the failed attempt put into the session, which no database rollback would
            // undo.
            session = Session(session_before);
        }
    }
}

std::unique_ptr<Application> build_application(const Settings& settings,
                                               ApplicationOptions options) {
    // Comes before the constructor, so the settings are checked before templates are loaded or
    // routes registered.
    check_start_refusals(settings);
    return std::make_unique<Application>(settings, std::move(options));
}

}  // namespace zelmo::core
