#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/platform/settings.h"
#include "app/core/records/users.h"
#include "app/core/web/request.h"
#include "app/core/web/response.h"
#include "app/core/web/route_table.h"

namespace zelmo::core {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Answer headers of the sign-in pages, which search engines must not index.
extern const HeaderList SEO_NOINDEX_HEADERS;
// Answer headers of both sign-out answers: nothing of the signed-in state may stay behind.
extern const HeaderList LOGOUT_HEADERS;

// The password sign-in's path: the server runs its requests on threads of their own.
inline constexpr std::string_view PASSWORD_SIGN_IN_PATH = "/login";

inline constexpr std::string_view LOGIN_FAILED_MESSAGE = "Login stimmt nicht.";
inline constexpr std::string_view AUTH_NOT_CONFIGURED_MESSAGE =
    "Zelmo Auth ist nicht konfiguriert.";
inline constexpr std::string_view AUTH_STATE_MISMATCH_MESSAGE =
    "Die Anmeldung ist abgelaufen oder wurde mehrfach gestartet. Bitte starte die Anmeldung neu.";
inline constexpr std::string_view AUTH_ACCOUNT_INACTIVE_MESSAGE =
    "Dieses Zavovez-Konto ist deaktiviert. Bitte kontaktiere den Zelmo-Support.";
inline constexpr std::string_view AUTH_CLAIMS_UNREADABLE_MESSAGE =
    "Zelmo Auth konnte den Benutzer nicht lesen.";
inline constexpr std::string_view AUTH_NO_SUBJECT_MESSAGE =
    "Zelmo Auth hat keine Benutzer-ID geliefert.";

// safe_next_target of the text, percent-encoded (only the unreserved characters stay).
std::string encoded_safe_target(const std::optional<std::string>& target);
// "/register?next=" and the encoded safe target.
std::string registration_route_url(const std::optional<std::string>& target = "/dashboard");
// Trimmed and lower-cased; no value gives the empty text.
std::string normalized_email(const std::optional<std::string>& email);

// A user name no user (active or not) has yet, made from the seed: trimmed, lower-cased,
// only a-z, digits, "_", "." and "-", at most 40 characters ("user" when nothing is
// left); then the first 32 characters followed by 2, 3, ... until one is free.
std::string ensure_unique_username(DbSession& session, std::string_view seed);

// The sign-out chain: this edition's /local-logout first, each partner's sign-out in
// list order, last the identity server's end-session address, which returns the
// browser to HUB_LOGOUT_RETURN_URL.
std::string build_central_logout_url(const Settings& settings);

// The trimmed target when it is not empty, holds no backslash and begins with one of
// the allowed prefixes; otherwise no value.
std::optional<std::string> safe_logout_redirect(const std::optional<std::string>& next,
                                                const std::vector<std::string>& prefixes);

// The page that clears the browser's stored sign-in and then goes to the target. The
// target is written as a JSON string that cannot end the script.
Response logout_continue_response(std::string_view target);

// Cache-Control and Vary always; the CORS headers with credentials only for an allowed origin.
HeaderList account_session_headers(const Request& request,
                                   const std::vector<std::string>& allowed_origins);

// What an identity-server sign-in found or made for the claims (callback steps after
// the token exchange). The caller commits.
struct IdentitySignIn {
    enum class Outcome { signed_in, created, inactive };
    Outcome outcome = Outcome::signed_in;
    User user;
};
// Throws HttpError(400) when the claims are no object or carry no subject. A new account
// gets `new_account_password_hash` when given (made beforehand, outside the transaction),
// else the hash of a random text made here.
IdentitySignIn sign_in_identity(DbSession& session, const nlohmann::ordered_json& claims,
                                std::optional<std::string> new_account_password_hash = {});

// Told of every account an identity-server sign-in creates, with the identity's claims;
// must not fail the sign-in (errors are logged).
using NewAccountNotice = std::function<void(const User&, const nlohmann::ordered_json& claims)>;

// login_form, login_submit, register, keycloak_login, keycloak_callback, account_return,
// account_session_options, account_session_json, local_logout, logout. `secret` (the
// session secret; empty: SECRET_KEY) signs the device tokens and keys the names in the log.
void bind_signin_routes(RouteBindings& bindings, const Settings& settings,
                        NewAccountNotice notice = {}, std::string secret = {});

}  // namespace zelmo::core
