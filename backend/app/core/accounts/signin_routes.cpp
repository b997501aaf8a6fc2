/*
 * Answers the sign-in, registration, callback, session-status and sign-out requests, through
 * handlers that bind_signin_routes ties to route names at start-up. One guard is shared by the
 * password sign-in and the identity server's callback, so both count against the same address
 * limit. Each of these asks the limiter for admission, does its slow work with no request
 * transaction open, and then gives the attempt a verdict before the session starts. The wanted
 * page travels as `next`, or as `oauth_next` in the session while the browser is at the identity
 * server. Sign-out ends the session id that start_session stored.
 */
#include <chrono>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/core/accounts/account_queries.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/device_token.h"
#include "app/core/accounts/ended_sessions.h"
#include "app/core/accounts/oidc_client.h"
#include "app/core/accounts/request_services.h"
#include "app/core/accounts/signin.h"
#include "app/core/accounts/signin_guard.h"
#include "app/core/crypto/digest.h"
#include "app/core/platform/logging.h"
#include "app/core/records/record_store.h"
#include "app/core/security/passwords.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/http_error.h"
#include "app/core/web/templates.h"

namespace zelmo::core {

// Goes out with the sign-in page and the redirects around it: search engines leave these out of
// their index but may still follow the links.
const HeaderList SEO_NOINDEX_HEADERS = {{"Content-Language", "de-CH"},
                                        {"X-Robots-Tag", "noindex, follow"}};
// No "cookies": it would delete the device token too, and the owner's browser would meet the
// name limit again. The frame expires the session cookie itself.
const HeaderList LOGOUT_HEADERS = {{"Cache-Control", "no-store"},
                                   {"Clear-Site-Data", "\"cache\", \"storage\""}};

namespace {

// Removes every slash at the end, so a path that begins with a slash can be appended without
// doubling it; a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// An unknown user name costs the same PBKDF2 work as a wrong password, so the answer
// time does not tell which user names exist. The hash is of a random text nobody knows.
const std::string& dummy_password_hash() {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together. The server makes that call at start-up in bind_signin_routes; in desktop mode it
    // waits for the first unknown name.
    static const std::string hash = hash_password(hex_encode(random_bytes(24)));
    return hash;
}

Response with_headers(Response response, const HeaderList& headers) {
    for (const auto& [name, value] : headers) response.set_header(name, value);
    return response;
}

Response login_template_response(RequestContext& ctx, const std::string& target,
                                 std::string_view error, int status) {
    const bool keycloak = ctx.settings.keycloak_enabled;
    // The has_ flags are worked out here so that the template needs no test for empty text. The
    // registration link carries the same target, already encoded, and stays empty without the
    // identity server.
    nlohmann::ordered_json view = {
        {"site_name", std::string(SITE_NAME)},
        {"error", std::string(error)},
        {"has_error", !error.empty()},
        {"next", target},
        {"keycloak_enabled", keycloak},
        {"registration_url", keycloak ? registration_route_url(target) : std::string()},
        {"has_registration_url", keycloak},
    };
    return page_response(ctx, "login.html", view,
                         {.status = status, .headers = SEO_NOINDEX_HEADERS, .layout = false});
}

Response to_identity_server_login(const std::optional<std::string>& next) {
    return with_headers(Response::redirect("/auth/login?next=" + encoded_safe_target(next)),
                        SEO_NOINDEX_HEADERS);
}

std::optional<std::string> text_param(const RequestContext& ctx, std::string_view name) {
    if (!ctx.params.has_value(name)) return std::nullopt;
    return ctx.params.text(name);
}

// A visitor who is already signed in goes straight to the target, before the choice between
// identity server and password page is made.
Response login_form(RequestContext& ctx) {
    const std::string target = safe_next_target(text_param(ctx, "next"));
    if (session_user(ctx)) return Response::redirect(target);
    if (ctx.settings.keycloak_enabled) return to_identity_server_login(target);
    return login_template_response(ctx, target, "", 200);
}

// The sign-in page with the refusal, 429 and how long to wait.
Response too_many_attempts(RequestContext& ctx, const std::string& target,
                           std::chrono::seconds retry_after) {
    // The status and the page come from the ordinary sign-in page, so the target survives in it
    // and the visitor can try again from there.
    Response response = login_template_response(ctx, target, TOO_MANY_SIGN_INS_MESSAGE, 429);
    response.set_header("Retry-After", std::to_string(retry_after.count()));
    return response;
}

// Signs the request's session in as the user, under a session id of its own that a
// sign-out can end.
void start_session(RequestContext& ctx, RecordId user_id) {
    // Both entries belong together: the user id says who is signed in, and the session id is what
    // end_request_session later looks up to refuse the cookie.
    ctx.session.data()["user_id"] = user_id;
    ctx.session.data()[std::string(SESSION_ID_KEY)] = new_session_id();
}

// Ends the request's session on the server (every process refuses its cookie from now)
// and empties it.
void end_request_session(RequestContext& ctx) {
    // The id is used only when it is a non-empty string. A session without one, such as that of a
    // visitor who never signed in, has nothing to end on the server and is just emptied.
    const auto& data = ctx.session.data();
    if (auto it = data.find(SESSION_ID_KEY);
        it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        end_session(core_services(ctx).engine(), it->get_ref<const std::string&>(),
                    ENDED_SESSION_KEPT);
    }
    // Must come last: the iterator and the id passed above refer into the session's own data,
    // which this empties.
    ctx.session.clear();
}

// Runs the cheap refusals first: a full waiting line, then the limits, then the user lookup, then
// the hashing. Wrong passwords and unknown names take the same path through all of these and
// differ only in the hash that is checked.
Response login_submit(RequestContext& ctx, SignInGuard& guard, const DeviceTokens& devices) {
    const auto next = text_param(ctx, "next");
    if (ctx.settings.keycloak_enabled) return to_identity_server_login(next);
    const std::string target = safe_next_target(next);
    const std::string& username = ctx.params.text("username");
    const std::string& password = ctx.params.text("password");
    const std::string address = client_address(ctx.request, guard.trusted_proxies);

    // A name or address past its limit is refused before any hashing work; the counts are
    // the database's, so every process counts the same attempts and a restart keeps them.
    auto& services = core_services(ctx);
    // The device result does two jobs: it picks the waiting lane of the password check, and it is
    // handed to the limiter, which then counts under the device instead of the name.
    const auto device = devices.known_device(ctx.request, username);
    const auto lane = device ? PasswordCheckPool::Lane::known : PasswordCheckPool::Lane::unknown;
    // With the checks' waiting line full the attempt would be refused as busy anyway: then
    // it is, before it costs the counts two writes.
    if (guard.checks.full(lane)) {
        // No attempt has been admitted yet at this point, so this refusal needs no verdict and
        // leaves the counts as they were.
        guard.log_busy(address);
        return too_many_attempts(ctx, target, std::chrono::seconds(1));
    }
    auto admitted = guard.limiter.begin(username, address, device, &services.engine());
    if (const auto* refused = std::get_if<AttemptLimiter::Refusal>(&admitted)) {
        guard.log_refusal(*refused, username, address);
        return too_many_attempts(ctx, target, refused->retry_after);
    }
    // A reference into `admitted`, which owns the attempt until the function returns. A return or
    // exception before failed() or succeeded() destroys it without a verdict, so it counts for
    // nothing.
    auto& attempt = std::get<AttemptLimiter::Attempt>(admitted);

    // Read the user and end the reading: no transaction (on SQLite no write lock) stays
    // open while the password is checked. A password sign-in writes nothing but the cookie.
    services.use_intent(Intent::read);
    // Held by value, so the name, id and hash remain usable after the database is closed on the
    // next line.
    const std::optional<User> user = active_user_named(services.db(), username);
    services.close_db();
    // The check runs for an unknown name too, against a hash that never matches.
    const std::string stored = user ? user->password_hash : dummy_password_hash();
    // A browser that has signed in with this name before goes before every unknown one.
    const auto matches = guard.checks.run<bool>([&] { return verify_password(password, stored); },
                                                ctx.request.received_at, lane);
    // An empty result means the check did not run, which is different from a result of false. The
    // password was not judged, so the attempt gets no verdict and the visitor is asked to retry
    // after a second.
    if (!matches) {
        guard.log_busy(address);
        return too_many_attempts(ctx, target, std::chrono::seconds(1));
    }
    // The test for the user comes first because `user->id` is read further down. Both cases give
    // the same message and status, so the answer does not tell whether the name exists.
    if (!user || !*matches) {
        attempt.failed();
        return login_template_response(ctx, target, LOGIN_FAILED_MESSAGE, 400);
    }
    // Reached only with a user found and the password matched. The verdict comes before the
    // session is filled, so if recording it throws, nobody has been signed in.
    attempt.succeeded();
    start_session(ctx, user->id);
    Response response = Response::redirect(target);
    // An empty cookie text means there is nothing to set. Otherwise it is added as a header line
    // of its own, since a response may carry several Set-Cookie lines, the session's among them.
    if (auto cookie = devices.cookie_after_sign_in(ctx.request, username); !cookie.empty())
        response.headers.emplace_back("Set-Cookie", std::move(cookie));
    return response;
}

// /register and /auth/login without the identity server: both lead to the password page.
Response to_password_login(RequestContext& ctx) {
    return with_headers(
        Response::redirect("/login?next=" + encoded_safe_target(text_param(ctx, "next"))),
        SEO_NOINDEX_HEADERS);
}

// Does not return: the reason goes to the log only, and the browser gets a 502 with a fixed
// message. Callers may therefore rely on their result being set when they go on.
Response identity_server_unreachable(const OidcError& error) {
    logger("zelmo.auth")->warn("Identity server not usable: {}", error.what());
    throw HttpError(502, "Zelmo Auth ist nicht erreichbar.");
}

// The redirect to the identity server; `registration` addresses its registration page.
Response identity_server_redirect(RequestContext& ctx, OidcClient* client, bool registration) {
    if (!ctx.settings.keycloak_enabled || client == nullptr) return to_password_login(ctx);
    // Stored before the browser leaves, because the callback reads its target from the session and
    // not from its own query. It is checked here and again when it is taken out.
    ctx.session.data()["oauth_next"] = safe_next_target(text_param(ctx, "next"));
    std::string url;
    try {
        if (registration) {
            // Registration is the same authorization request sent to another endpoint below the
            // issuer, so it comes back through the same callback as a plain sign-in.
            url = client->authorization_redirect(
                ctx.session, client->config().issuer + "/protocol/openid-connect/registrations",
                {{"ui_locales", "de"}});
        } else {
            url = client->authorization_redirect(ctx.session);
        }
    } catch (const OidcError& error) {
        identity_server_unreachable(error);
    }
    return with_headers(Response::redirect(url, 302), SEO_NOINDEX_HEADERS);
}

// Reads the stored target and removes it, so that it serves one sign-in only. An entry that is not
// a string is removed as well, and the dashboard takes its place.
std::string take_oauth_next(Session& session) {
    auto& data = session.data();
    std::optional<std::string> next;
    if (auto it = data.find("oauth_next"); it != data.end() && it->is_string()) {
        next = it->get<std::string>();
    }
    data.erase("oauth_next");
    return next.value_or("/dashboard");
}

// Finishes the sign-in at the identity server in this order: address limit, code exchange,
// password hash, write transaction, verdict, session. The network call and the hashing both come
// before the transaction, so neither holds it open.
Response keycloak_callback(RequestContext& ctx, OidcClient* client, const NewAccountNotice& notice,
                           SignInGuard& guard) {
    if (!ctx.settings.keycloak_enabled || client == nullptr) {
        throw HttpError(503, std::string(AUTH_NOT_CONFIGURED_MESSAGE));
    }
    const std::string address = client_address(ctx.request, guard.trusted_proxies);
    // No user name is known before the code has been exchanged, so only the address rule applies
    // here.
    auto admitted =
        guard.limiter.begin(std::nullopt, address, std::nullopt, &core_services(ctx).engine());
    if (const auto* refused = std::get_if<AttemptLimiter::Refusal>(&admitted)) {
        guard.log_refusal(*refused, std::nullopt, address);
        return too_many_attempts(ctx, "/dashboard", refused->retry_after);
    }
    auto& attempt = std::get<AttemptLimiter::Attempt>(admitted);
    nlohmann::ordered_json claims;
    try {
        claims = client->exchange_code(ctx.session, ctx.request.query);
    } catch (const OidcStateMismatch&) {
        // A state mismatch counts against the address. The session is emptied with it, including
        // the stored target, so the next try starts from the beginning.
        attempt.failed();
        ctx.session.clear();
        return login_template_response(ctx, "/dashboard", AUTH_STATE_MISMATCH_MESSAGE, 400);
    } catch (const OidcError& error) {
        attempt.failed();
        throw HttpError(400,
                        std::string("OIDC Token konnte nicht geladen werden: ") + error.what());
    }
    // A new account's throw-away password hash is made on the password threads before the
    // write begins, so the write lock is held only for the few statements.
    const auto fresh_hash =
        guard.checks.run<std::string>([] { return hash_password(hex_encode(random_bytes(24))); });
    if (!fresh_hash) {
        guard.log_busy(address);
        return too_many_attempts(ctx, "/dashboard", std::chrono::seconds(1));
    }
    // The intent has to be set before request_db hands out the session that will do the writing.
    core_services(ctx).use_intent(Intent::write);
    DbSession& db = request_db(ctx);
    // The counts take a writing transaction of their own: on SQLite the request's must end
    // before a failure is counted.
    IdentitySignIn found;
    try {
        found = sign_in_identity(db, claims, *fresh_hash);
    } catch (const HttpError&) {
        // Closing comes before failed() because the count opens a transaction of its own; with the
        // request's write still open on SQLite, the two would compete for the one write lock.
        core_services(ctx).close_db();
        attempt.failed();
        throw;
    } catch (...) {
        // Anything other than an HttpError, such as a database error, says nothing about the
        // visitor. The attempt is left without a verdict and the exception passes on unchanged.
        core_services(ctx).close_db();
        throw;
    }
    // sign_in_identity returns this outcome before it saves anything, so there is nothing to
    // commit.
    if (found.outcome == IdentitySignIn::Outcome::inactive) {
        core_services(ctx).close_db();
        attempt.failed();
        // The target has to be taken out before the session is cleared on the next line, or it
        // would be lost.
        const std::string target = safe_next_target(take_oauth_next(ctx.session));
        ctx.session.clear();
        return login_template_response(ctx, target, AUTH_ACCOUNT_INACTIVE_MESSAGE, 403);
    }
    // The commit comes before the verdict and the notice: if it throws, no success is counted, no
    // notice goes out and no session starts.
    db.commit();
    core_services(ctx).close_db();
    attempt.succeeded();
    if (found.outcome == IdentitySignIn::Outcome::created && notice) {
        try {
            // By now the account is committed and the transaction closed, so a slow notice holds
            // no lock, and a failing one costs a log line but not the sign-in.
            notice(found.user, claims);
        } catch (const std::exception& error) {
            logger("zelmo.auth")->warn("New-account notice failed: {}", error.what());
        }
    }
    start_session(ctx, found.user.id);
    std::string target = safe_next_target(take_oauth_next(ctx.session));
    if (target == "/") target = "/dashboard";
    return Response::redirect(target);
}

Response account_return(RequestContext& ctx) {
    current_user(ctx);
    const std::string& page = ctx.settings.account_page_url;
    return Response::redirect(page.empty() ? "/dashboard" : page);
}

Response account_session_options(RequestContext& ctx) {
    Response response;
    // A 204 answer has no body, so the content type is removed too; the headers alone tell the
    // browser whether the origin may read the session route.
    response.status = 204;
    response.content_type.clear();
    return with_headers(std::move(response),
                        account_session_headers(ctx.request, ctx.settings.account_session_origins));
}

std::string iso_datetime(const std::optional<DateTime>& value) {
    if (!value) return "";
    // Rounds down and not towards zero, so that the time of day stays positive before the epoch:
    // one second before it gives 23:59:59 of the previous day.
    const auto day = std::chrono::floor<std::chrono::days>(*value);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(*value - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return text;
}

// A visitor who is not signed in gets a normal answer with `authenticated` false, not an error, so
// a page of another origin can simply ask. The full name falls back to the user name.
Response account_session_json(RequestContext& ctx) {
    nlohmann::ordered_json body;
    if (auto user = session_user(ctx)) {
        body = {{"authenticated", true},
                {"username", user->username},
                {"full_name", user->full_name.empty() ? user->username : user->full_name},
                {"email", user->email},
                {"auth_provider", user->auth_provider},
                {"role", user->role},
                {"created_at", iso_datetime(user->created_at)}};
    } else {
        body = {{"authenticated", false}};
    }
    // With the `replace` handler, bytes that are not valid UTF-8 become replacement characters;
    // the default handler would throw and turn one bad stored name into a failed request.
    return with_headers(
        Response::json(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)),
        account_session_headers(ctx.request, ctx.settings.account_session_origins));
}

Response local_logout(RequestContext& ctx) {
    // The session ends before the target is looked at, so a missing or refused `next` still signs
    // the visitor out and merely shows the plain page.
    end_request_session(ctx);
    if (auto target =
            safe_logout_redirect(text_param(ctx, "next"), ctx.settings.logout_redirect_prefixes)) {
        return logout_continue_response(*target);
    }
    return with_headers(Response::html("<!doctype html><title>Logged out</title>"), LOGOUT_HEADERS);
}

}  // namespace

std::string encoded_safe_target(const std::optional<std::string>& target) {
    return url_encode(safe_next_target(target));
}

std::string registration_route_url(const std::optional<std::string>& target) {
    return "/register?next=" + encoded_safe_target(target);
}

std::string normalized_email(const std::optional<std::string>& email) {
    if (!email) return "";
    return ascii_lower(strip_whitespace(*email));
}

// Turns any text into a free user name. Characters outside the allowed set are dropped, not
// replaced: "Büro 7" becomes "bro7". If nothing is left, the name starts from "user".
std::string ensure_unique_username(DbSession& session, std::string_view seed) {
    std::string base;
    for (char c : ascii_lower(strip_whitespace(seed))) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (allowed && base.size() < 40) base.push_back(c);
    }
    if (base.empty()) base = "user";
    auto taken = [&](const std::string& name) { return user_name_taken(session, name); };
    std::string candidate = base;
    // Counts up from 2 until a name is free: "anna", then "anna2", "anna3". A numbered name keeps
    // at most 32 characters of the base, so a base of 40 loses its last 8 before the number is
    // added.
    for (int suffix = 2; taken(candidate); ++suffix) {
        candidate = base.substr(0, 32) + std::to_string(suffix);
    }
    return candidate;
}

std::string build_central_logout_url(const Settings& settings) {
    std::string url =
        without_trailing_slashes(settings.keycloak_issuer) +
        "/protocol/openid-connect/logout?client_id=" + url_encode(settings.hub_logout_client_id) +
        "&post_logout_redirect_uri=" + url_encode(settings.hub_logout_return_url);
    // Wraps from the inside out, in reverse, so that the browser visits the partners in their
    // listed order. With partners A and B the result is A with `next` = B, whose own `next` is the
    // identity server's logout. Each round encodes the whole address so far, so every stop decodes
    // exactly one layer.
    for (auto it = settings.partner_logout_urls.rbegin(); it != settings.partner_logout_urls.rend();
         ++it) {
        url = *it + "?next=" + url_encode(url);
    }
    return url;
}

// Returns the trimmed target when it begins with one of the prefixes, and nothing otherwise. An
// empty prefix is skipped because every text begins with it.
std::optional<std::string> safe_logout_redirect(const std::optional<std::string>& next,
                                                const std::vector<std::string>& prefixes) {
    if (!next) return std::nullopt;
    const std::string target(strip_whitespace(*next));
    // Browsers read a backslash in a web address as a slash, so a target containing one could lead
    // elsewhere than its prefix suggests.
    if (target.empty() || target.find('\\') != std::string::npos) return std::nullopt;
    for (const auto& prefix : prefixes) {
        if (!prefix.empty() && target.starts_with(prefix)) return target;
    }
    return std::nullopt;
}

// Builds a page whose script clears the browser's stored sign-in marks and then moves on. A plain
// redirect could not do this, as it runs no script. The target goes into the script as a JSON
// string, quotes included.
Response logout_continue_response(std::string_view target) {
    std::string quoted =
        nlohmann::ordered_json(std::string(target))
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string script_safe;
    // JSON escaping covers quotes and backslashes but not what matters inside a script element.
    // Escaping the angle brackets keeps a "</script>" in the target from ending the element; the
    // script still reads the same characters back.
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '<') {
            script_safe += "\\u003c";
        } else if (c == '>') {
            script_safe += "\\u003e";
        } else if (c == '&') {
            script_safe += "\\u0026";
        } else if (quoted.compare(i, 3, "\xE2\x80\xA8") == 0) {
            script_safe += "\\u2028";
            // The separator is three bytes long in UTF-8: two are skipped here and the third by
            // the loop. Near the end of the text compare() sees fewer than three bytes and simply
            // does not match.
            i += 2;
        } else if (quoted.compare(i, 3, "\xE2\x80\xA9") == 0) {
            script_safe += "\\u2029";
            i += 2;
        } else {
            script_safe += c;
        }
    }
    std::string body =
        "<!doctype html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"robots\" content=\"noindex\">\n<title>Abmeldung</title>\n</head>\n<body>\n"
        "<h1>Abmeldung läuft</h1>\n<p>Bitte warten.</p>\n<script>\n"
        "(function () {\n"
        "  var target = " +
        script_safe +
        ";\n"
        "  try { window.localStorage.removeItem(\"zelmoHubAuth\"); } catch (e) {}\n"
        "  try { window.localStorage.removeItem(\"zelmoHubLoggedIn\"); } catch (e) {}\n"
        "  try { window.sessionStorage.clear(); } catch (e) {}\n"
        "  window.location.replace(target);\n"
        "})();\n"
        "</script>\n</body>\n</html>\n";
    return with_headers(Response::html(std::move(body)), LOGOUT_HEADERS);
}

HeaderList account_session_headers(const Request& request,
                                   const std::vector<std::string>& allowed_origins) {
    // `Vary` is sent even when no origin matches, so a cache does not hand the answer made for one
    // origin to another.
    HeaderList headers = {{"Cache-Control", "no-store"}, {"Vary", "Origin"}};
    if (auto origin = request.header("origin")) {
        for (const auto& allowed : allowed_origins) {
            // The whole origin must be equal, scheme and port included. It is echoed back by name
            // because browsers refuse the wildcard for requests with credentials.
            if (*origin == allowed) {
                headers.emplace_back("Access-Control-Allow-Origin", *origin);
                headers.emplace_back("Access-Control-Allow-Credentials", "true");
                headers.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
                headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
                break;
            }
        }
    }
    return headers;
}

namespace {

// A claim that is missing and one that is not a string both read as empty, so a numeric `sub` is
// refused just like an absent one.
std::string claim_text(const nlohmann::ordered_json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace

// Finds the account by subject first, then by verified e-mail, and creates one if both fail. It
// saves but does not commit; the caller does that, and must also handle the inactive outcome,
// where nothing was saved.
IdentitySignIn sign_in_identity(DbSession& session, const nlohmann::ordered_json& claims,
                                std::optional<std::string> new_account_password_hash) {
    if (!claims.is_object()) throw HttpError(400, std::string(AUTH_CLAIMS_UNREADABLE_MESSAGE));
    const std::string sub = claim_text(claims, "sub");
    if (sub.empty()) throw HttpError(400, std::string(AUTH_NO_SUBJECT_MESSAGE));

    const std::string email = normalized_email(claim_text(claims, "email"));
    std::string seed = claim_text(claims, "preferred_username");
    // Takes the part before the @ as the seed; without an @, find() gives npos and the whole text
    // is used.
    if (seed.empty() && !email.empty()) seed = email.substr(0, email.find('@'));
    if (seed.empty()) seed = "user";
    std::string full_name = claim_text(claims, "name");
    if (full_name.empty()) full_name = claim_text(claims, "given_name");
    if (full_name.empty()) full_name = seed;

    std::optional<User> user = user_with_subject(session, sub);
    // Only a JSON boolean true counts. The text "true" or a missing claim leaves the address
    // unverified, and an unverified address is not used to find an existing account.
    const auto verified = claims.find("email_verified");
    const bool email_verified =
        verified != claims.end() && verified->is_boolean() && verified->get<bool>();
    if (!user && !email.empty() && email_verified) {
        // The e-mail is enciphered, so the comparison happens here, not in SQL.
        for (auto& candidate : all_users(session)) {
            // Both sides are trimmed and lower-cased, so spelling differences in case do not hide
            // a match. The search stops at the first account that fits.
            if (normalized_email(candidate.email) == email) {
                user = std::move(candidate);
                break;
            }
        }
    }
    if (user && !user->is_active) return {IdentitySignIn::Outcome::inactive, *user};

    IdentitySignIn result;
    if (!user) {
        User fresh;
        fresh.username = ensure_unique_username(session, seed);
        fresh.password_hash = new_account_password_hash
                                  ? std::move(*new_account_password_hash)
                                  : hash_password(hex_encode(random_bytes(24)));
        fresh.keycloak_sub = sub;
        fresh.auth_provider = "keycloak";
        fresh.role = "admin";
        fresh.full_name = full_name;
        fresh.email = email;
        user = std::move(fresh);
        result.outcome = IdentitySignIn::Outcome::created;
    } else {
        // Links an account found by e-mail to the subject, so that the next sign-in finds it
        // without the search. A subject already stored is kept, and name and e-mail are filled in
        // only where empty, so existing entries are not overwritten.
        if (!user->keycloak_sub || user->keycloak_sub->empty()) user->keycloak_sub = sub;
        user->auth_provider = "keycloak";
        if (user->full_name.empty()) user->full_name = full_name;
        if (user->email.empty()) user->email = email;
    }
    save_record(session, *user);
    // Copied after the save, because the callback puts this user's id into the session.
    result.user = *user;
    return result;
}

// Call once at start-up. The guard, device tokens and client are held by shared pointers that the
// handlers capture, so they live as long as the bindings and are shared by all requests.
void bind_signin_routes(RouteBindings& bindings, const Settings& settings, NewAccountNotice notice,
                        std::string secret) {
    const std::string central_logout_url = build_central_logout_url(settings);
    // Made now, so that the first unknown user name costs no more than the others.
    if (!settings.desktop_mode) dummy_password_hash();
    // The fallback comes before both uses below, so the guard and the device tokens work with the
    // same secret.
    if (secret.empty()) secret = settings.secret_key;
    auto guard = std::make_shared<SignInGuard>(settings, secret);
    auto devices = std::make_shared<DeviceTokens>(
        secret, settings.session_https_only || settings.is_production);
    // Stays null without the identity server; the handlers that receive it test for that and lead
    // to the password page or answer 503.
    std::shared_ptr<OidcClient> client;
    if (settings.keycloak_enabled) {
        client = std::make_shared<OidcClient>(
            OidcClientConfig{.issuer = settings.keycloak_issuer,
                             .client_id = settings.keycloak_client_id,
                             .client_secret = settings.keycloak_client_secret,
                             .redirect_uri = settings.keycloak_redirect_uri,
                             .extra_ca_file = settings.extra_ca_file});
    }
    const ParamDecl next = query_param("next", ParamType::text, "/dashboard");
    bindings.bind("login_form", {login_form, {next}});
    bindings.bind(
        "login_submit",
        {[guard, devices](RequestContext& ctx) { return login_submit(ctx, *guard, *devices); },
         {form_param("username", ParamType::text), form_param("password", ParamType::text),
          form_param("next", ParamType::text, "/dashboard")}});
    bindings.bind("register", {[client](RequestContext& ctx) {
                                   return identity_server_redirect(ctx, client.get(), true);
                               },
                               {next}});
    bindings.bind("keycloak_login", {[client](RequestContext& ctx) {
                                         return identity_server_redirect(ctx, client.get(), false);
                                     },
                                     {next}});
    bindings.bind("keycloak_callback", {[client, notice, guard](RequestContext& ctx) {
                      return keycloak_callback(ctx, client.get(), notice, *guard);
                  }});
    bindings.bind("account_return", {account_return});
    bindings.bind("account_session_options", {account_session_options});
    bindings.bind("account_session_json", {account_session_json});
    // Declared without a default, unlike the other `next` parameters, so that local_logout can
    // tell a missing target and show its own page.
    bindings.bind("local_logout", {local_logout, {query_optional("next", ParamType::text)}});
    // Ends the local session first, then sends the browser through the chain of sign-outs built at
    // start-up, or straight to the sign-in page when no identity server is in use.
    bindings.bind("logout", {[central_logout_url](RequestContext& ctx) {
                      end_request_session(ctx);
                      if (ctx.settings.keycloak_enabled) {
                          return logout_continue_response(central_logout_url);
                      }
                      return Response::redirect("/login");
                  }});
}

}  // namespace zelmo::core
