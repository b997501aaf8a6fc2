#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/web/form_data.h"
#include "app/core/web/session.h"

namespace zelmo::core {

// The answer at the callback does not belong to a sign-in this session started (expired,
// started twice, or forged).
class OidcStateMismatch : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// Any other failure of the code exchange; the text is safe to show (no secret, no token).
class OidcError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct OidcClientConfig {
    std::string issuer = {};  // trailing "/" removed
    std::string client_id = {};
    std::string client_secret = {};
    std::string redirect_uri = {};
    std::string extra_ca_file = {};  // see OutboundRequest
    std::string scope = "openid email profile";
};

// Checks a compact RS256 ID token against the keys of the identity server: signature,
// "iss", "aud" (and "azp" when there are several audiences), "exp", "iat" and "nonce".
// Returns the claims; throws OidcError. `keys` is a JWKS ("keys": [...]).
nlohmann::ordered_json validate_id_token(std::string_view token, const nlohmann::ordered_json& keys,
                                         std::string_view issuer, std::string_view client_id,
                                         std::string_view nonce,
                                         std::chrono::system_clock::time_point now);
// The "kid" of a compact token's header, or no value.
std::optional<std::string> id_token_key_id(std::string_view token);

// Our OpenID Connect client: the authorization code flow with PKCE (S256). The
// metadata and keys are fetched on first use and kept; the keys are fetched once more
// when a token names a key id they do not hold.
class OidcClient {
  public:
    explicit OidcClient(OidcClientConfig config);

    // The address to send the browser to. The state data (state, nonce, PKCE verifier,
    // redirect address) go into the session under the state. `endpoint` replaces the
    // authorization endpoint of the metadata (the registration page).
    std::string authorization_redirect(
        Session& session, const std::optional<std::string>& endpoint = {},
        const std::vector<std::pair<std::string, std::string>>& extra_params = {});

    // The callback: takes the state data out of the session (so an answer counts once),
    // exchanges the code, validates the ID token and returns its claims, completed by
    // the userinfo answer of the same subject.
    nlohmann::ordered_json exchange_code(Session& session, const FormData& query);

    // Fetches the metadata when not kept yet; throws OidcError.
    nlohmann::ordered_json metadata();

    const OidcClientConfig& config() const { return config_; }

  private:
    nlohmann::ordered_json fetch_json(const std::string& url, const std::string& what);
    nlohmann::ordered_json keys(bool refresh);

    OidcClientConfig config_;
    std::mutex mutex_;
    std::shared_ptr<const nlohmann::ordered_json> metadata_;
    std::shared_ptr<const nlohmann::ordered_json> keys_;
};

// The session key of the state data.
inline constexpr const char* OIDC_STATES_KEY = "oidc_states";

}  // namespace zelmo::core
