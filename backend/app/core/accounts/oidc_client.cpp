/*
 * Runs an OpenID Connect sign-in from the browser redirect to the validated claims.
 * authorization_redirect puts nonce, PKCE verifier and redirect address into the session under a
 * random state; exchange_code takes that entry out, trades the code for tokens, has
 * validate_id_token check the ID token against the key set, and only then merges the userinfo
 * answer. The discovery document and the key set are shared by concurrent requests behind mutex_,
 * which is held to read or replace them but not while they are fetched.
 */
#include "app/core/accounts/oidc_client.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "app/core/accounts/outbound_http.h"
#include "app/core/crypto/digest.h"
#include "app/core/values/text/percent_encoding.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

// Several sign-ins may be open in one browser (two tabs); keep only the newest few.
constexpr std::size_t MAX_OPEN_STATES = 5;
// Tolerated clock difference to the identity server, applied to "exp" for a clock behind ours and
// to "iat" for one ahead of it.
constexpr std::chrono::seconds CLOCK_LEEWAY{120};

// JWS parts and the PKCE challenge both use the unpadded URL-safe form; a trailing "=" would make
// the challenge differ from what the server computes.
std::string b64url(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::url_safe, /*padding=*/false);
}

// No value means the strict decoder refused the text; the callers turn that into their own
// OidcError.
std::optional<std::string> b64url_decode(std::string_view text) {
    return base64_decode_strict(text, Base64Alphabet::url_safe, /*padding=*/false);
}

// 32 bytes give 43 characters, the shortest code verifier that PKCE (RFC 7636) permits, so the
// byte count must not shrink.
std::string random_token() { return b64url(random_bytes(32)); }

// Lets unique_ptr free the key on each way out, exceptions included.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Builds a public key from the JWK's modulus "n" and exponent "e", both big-endian numbers in
// base64url. A missing member reads as "" and ends in the same error as an undecodable one.
Pkey rsa_key_of(const json& jwk) {
    auto n = b64url_decode(jwk.value("n", ""));
    auto e = b64url_decode(jwk.value("e", ""));
    if (!n || !e || n->empty() || e->empty()) throw OidcError("RSA-Schlüssel unlesbar");
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), int(n->size()), nullptr),
        BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), int(e->size()), nullptr),
        BN_free);
    // The builder keeps only references to the two numbers until OSSL_PARAM_BLD_to_param runs, so
    // bn_n and bn_e have to live at least that long.
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    if (!bn_n || !bn_e || !build ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
        throw OidcError("RSA-Schlüssel unlesbar");
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    // Has to start as null so that EVP_PKEY_fromdata allocates the key; the returned Pkey then
    // owns it.
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        throw OidcError("RSA-Schlüssel unlesbar");
    }
    return Pkey(key);
}

// Checks an RSA signature over SHA-256 with OpenSSL's default PKCS #1 v1.5 padding, which is what
// RS256 means. An unreadable key throws, while a signature that does not fit returns false.
bool rs256_verifies(const json& jwk, std::string_view signed_part, std::string_view signature) {
    Pkey key = rsa_key_of(jwk);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0) {
        return false;
    }
    // Compared with 1 because OpenSSL may report errors as negative numbers, which a plain truth
    // test would take for success.
    return EVP_DigestVerify(
               md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

// signed_part keeps the token's text as received: the signature covers the encoded characters, and
// JSON written out again could differ from them.
struct TokenParts {
    json header;
    json claims;
    std::string signed_part;
    std::string signature;
};

// Cuts the token at its two dots without checking any signature. For "aaa.bbb.ccc" first is 3 and
// second is 7, so the claims are the 3 characters from 4 on and signed_part is "aaa.bbb".
TokenParts split_token(std::string_view token) {
    const auto first = token.find('.');
    // A missing first dot is passed on as npos, so the one check below covers tokens with no dot
    // and with one; adding 1 to npos would wrap to 0.
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        throw OidcError("ID-Token hat nicht drei Teile");
    }
    auto header = b64url_decode(token.substr(0, first));
    auto claims = b64url_decode(token.substr(first + 1, second - first - 1));
    auto signature = b64url_decode(token.substr(second + 1));
    if (!header || !claims || !signature) throw OidcError("ID-Token ist nicht Base64url");
    TokenParts parts;
    // With exceptions switched off, broken JSON gives a discarded value for which is_object() is
    // false, so it ends in the same OidcError as an array or a number.
    parts.header = json::parse(*header, nullptr, false);
    parts.claims = json::parse(*claims, nullptr, false);
    if (!parts.header.is_object() || !parts.claims.is_object()) {
        throw OidcError("ID-Token ist kein JSON-Objekt");
    }
    parts.signed_part = std::string(token.substr(0, second));
    parts.signature = std::move(*signature);
    return parts;
}

// JWT times may carry fractions, which are cut off: 1700000000.9 becomes 1700000000. A time
// written as a string counts as missing.
std::optional<std::int64_t> seconds_claim(const json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_number()) return std::nullopt;
    return it->is_number_integer() ? it->get<std::int64_t>()
                                   : static_cast<std::int64_t>(it->get<double>());
}

}  // namespace

// Reads the header before anything is verified, so the result may only steer which keys are
// fetched. A malformed token gives no value here, and validate_id_token reports it later.
std::optional<std::string> id_token_key_id(std::string_view token) {
    try {
        auto header = split_token(token).header;
        if (header.contains("kid") && header["kid"].is_string())
            return header["kid"].get<std::string>();
    } catch (const OidcError&) {
    }
    return std::nullopt;
}

// The signature is checked before any claim is looked at. The caller passes the time in, so the
// expiry rules depend on the arguments alone.
json validate_id_token(std::string_view token, const json& keys, std::string_view issuer,
                       std::string_view client_id, std::string_view nonce,
                       std::chrono::system_clock::time_point now) {
    TokenParts parts = split_token(token);
    // The algorithm is fixed here, never taken from the token ("none", HS256 with the
    // public key as secret).
    if (parts.header.value("alg", "") != "RS256")
        throw OidcError("ID-Token nicht mit RS256 signiert");
    // Without a "kid" the string is empty and the loop tries the RSA keys in turn until one
    // verifies.
    const std::string kid = parts.header.value("kid", "");
    bool verified = false;
    if (keys.contains("keys") && keys["keys"].is_array()) {
        for (const auto& jwk : keys["keys"]) {
            if (!jwk.is_object() || jwk.value("kty", "") != "RSA") continue;
            if (!kid.empty() && jwk.value("kid", "") != kid) continue;
            // "use" is optional in a JWK: a key without it is tried, one marked "enc" is skipped.
            if (jwk.contains("use") && jwk.value("use", "") != "sig") continue;
            if (rs256_verifies(jwk, parts.signed_part, parts.signature)) {
                verified = true;
                break;
            }
        }
    }
    if (!verified) throw OidcError("Signatur des ID-Tokens ungültig");

    const json& claims = parts.claims;
    if (claims.value("iss", "") != issuer) throw OidcError("ID-Token von fremdem Aussteller");
    // "aud" may be one string or an array. With ["a","b"] and client "a", audience and several
    // both become true, so "azp" must also be "a"; with ["a"] it is not asked for.
    const auto aud = claims.find("aud");
    bool audience = false;
    bool several = false;
    if (aud != claims.end() && aud->is_string()) audience = aud->get<std::string>() == client_id;
    if (aud != claims.end() && aud->is_array()) {
        several = aud->size() > 1;
        for (const auto& item : *aud)
            audience = audience || (item.is_string() && item == client_id);
    }
    if (!audience) throw OidcError("ID-Token für einen anderen Client");
    if (several && claims.value("azp", "") != client_id)
        throw OidcError("ID-Token für einen anderen Client");
    const auto now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto exp = seconds_claim(claims, "exp");
    // With exp 1000 the token still passes at 1120 and is refused from 1121 on. A missing "exp" is
    // refused too.
    if (!exp || *exp + CLOCK_LEEWAY.count() < now_s) throw OidcError("ID-Token abgelaufen");
    const auto iat = seconds_claim(claims, "iat");
    if (!iat || *iat > now_s + CLOCK_LEEWAY.count()) throw OidcError("ID-Token aus der Zukunft");
    // The empty check comes first because a token without a nonce reads as "" and would otherwise
    // match an empty expected value.
    if (nonce.empty() || claims.value("nonce", "") != nonce) throw OidcError("Nonce stimmt nicht");
    return claims;
}

// The issuer is joined with a path that begins with "/" and compared as exact text with the
// metadata and "iss", so trailing slashes are cut once here.
OidcClient::OidcClient(OidcClientConfig config) : config_(std::move(config)) {
    while (!config_.issuer.empty() && config_.issuer.back() == '/') config_.issuer.pop_back();
}

// `what` names the target in the error texts. Redirects are not followed, so a 302 counts as a
// failure like any other status but 200.
json OidcClient::fetch_json(const std::string& url, const std::string& what) {
    OutboundAnswer answer;
    try {
        answer = send_outbound({.url = url, .extra_ca_file = config_.extra_ca_file});
    } catch (const OutboundError& error) {
        throw OidcError(what + " nicht erreichbar: " + error.what());
    }
    if (answer.status != 200) throw OidcError(what + ": HTTP " + std::to_string(answer.status));
    json parsed = json::parse(answer.body, nullptr, false);
    if (!parsed.is_object()) throw OidcError(what + " ist kein JSON-Objekt");
    return parsed;
}

// A failed fetch or check stores nothing, so the next call tries again; a good document is kept as
// long as the client lives.
json OidcClient::metadata() {
    {
        std::lock_guard lock(mutex_);
        if (metadata_) return *metadata_;
    }
    // Fetched outside the lock; two first requests may both fetch, the result is the same.
    json fetched =
        fetch_json(config_.issuer + "/.well-known/openid-configuration", "Anmeldedienst");
    // The endpoints and the key address come from this document, so one issued for somebody else
    // must not be kept.
    if (fetched.value("issuer", "") != config_.issuer) {
        throw OidcError("Anmeldedienst meldet einen anderen Aussteller");
    }
    // Checked before storing, so later code can read these three as strings without asking.
    // "userinfo_endpoint" is optional and is tested where it is used.
    for (const char* field : {"authorization_endpoint", "token_endpoint", "jwks_uri"}) {
        if (!fetched.contains(field) || !fetched[field].is_string()) {
            throw OidcError(std::string("Anmeldedienst ohne ") + field);
        }
    }
    std::lock_guard lock(mutex_);
    metadata_ = std::make_shared<const json>(std::move(fetched));
    // The copy for the caller is made before the lock guard is destroyed, so no other thread can
    // swap the document meanwhile.
    return *metadata_;
}

// With refresh the kept set is passed over and then replaced; if the fetch throws, the old set
// stays.
json OidcClient::keys(bool refresh) {
    {
        std::lock_guard lock(mutex_);
        if (keys_ && !refresh) return *keys_;
    }
    // metadata() locks the same non-recursive mutex, so it must be called with the lock released.
    json fetched = fetch_json(metadata()["jwks_uri"].get<std::string>(), "Schlüssel");
    std::lock_guard lock(mutex_);
    keys_ = std::make_shared<const json>(std::move(fetched));
    return *keys_;
}

std::string OidcClient::authorization_redirect(
    Session& session, const std::optional<std::string>& endpoint,
    const std::vector<std::pair<std::string, std::string>>& extra_params) {
    // Fetched before the session is touched, so an unreachable server leaves no state entry
    // behind.
    const json meta = metadata();
    const std::string state = random_token();
    const std::string nonce = random_token();
    const std::string verifier = random_token();
    // The browser carries only this hash; the verifier stays in the session until request_tokens
    // sends it, which ties the code to this sign-in.
    const std::string challenge = b64url(sha256(verifier));

    json& states = session.data()[OIDC_STATES_KEY];
    // ordered_json keeps insertion order, so begin() is the oldest sign-in. With five open, one is
    // dropped and the new one makes five again.
    if (!states.is_object()) states = json::object();
    while (states.size() >= MAX_OPEN_STATES) states.erase(states.begin());
    // The redirect address is saved too, because the token request has to repeat the one used
    // here.
    states[state] = {
        {"nonce", nonce}, {"code_verifier", verifier}, {"redirect_uri", config_.redirect_uri}};

    std::string url = endpoint.value_or(meta["authorization_endpoint"].get<std::string>());
    // An endpoint that already has a query is continued with "&".
    url += url.find('?') == std::string::npos ? "?" : "&";
    std::vector<std::pair<std::string, std::string>> params = {
        {"response_type", "code"},
        {"client_id", config_.client_id},
        {"redirect_uri", config_.redirect_uri},
        {"scope", config_.scope},
        {"state", state},
        {"nonce", nonce},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"}};
    // Appended, not merged: an extra parameter named like one above would be sent twice.
    params.insert(params.end(), extra_params.begin(), extra_params.end());
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) url += "&";
        // Only the values are encoded, so names in extra_params must already fit a URL.
        url += params[i].first + "=" + url_encode(params[i].second);
    }
    return url;
}

namespace {

// The saved data of the answer's state, taken out of the session: an answer counts
// exactly once. A refused sign-in at the provider throws with its error.
json take_saved_state(Session& session, const FormData& query) {
    const auto state = query.get("state");
    json& states = session.data()[OIDC_STATES_KEY];
    if (!states.is_object()) states = json::object();
    if (!state || state->empty() || !states.contains(*state)) {
        throw OidcStateMismatch(
            "mismatching_state: CSRF Warning! State not equal in request and response.");
    }
    // Copied before the erase, which destroys the entry in the session.
    const json saved = states[*state];
    states.erase(*state);
    // This destroys the object `states` refers to, so the reference must not be used afterwards.
    if (states.empty()) session.data().erase(OIDC_STATES_KEY);

    // Looked at only after the state matched, so an error answer also uses up its state, and one
    // with an unknown state is reported as a mismatch.
    if (auto error = query.get("error")) {
        throw OidcError(*error + (query.get("error_description")
                                      ? ": " + *query.get("error_description")
                                      : std::string()));
    }
    return saved;
}

// The token endpoint's answer to the code, an object.
json request_tokens(const OidcClientConfig& config, const json& meta, const std::string& code,
                    const json& saved) {
    // Address and verifier come from the saved entry, so they match what the redirect announced.
    const std::string form = "grant_type=authorization_code&code=" + url_encode(code) +
                             "&redirect_uri=" + url_encode(saved.value("redirect_uri", "")) +
                             "&code_verifier=" + url_encode(saved.value("code_verifier", ""));
    // OAuth asks for id and secret to be encoded before they are joined, so that a colon inside
    // the id is not read as the separator.
    const std::string credentials =
        base64_encode(url_encode(config.client_id) + ":" + url_encode(config.client_secret));
    OutboundAnswer answer;
    try {
        answer = send_outbound({.method = "POST",
                                .url = meta["token_endpoint"].get<std::string>(),
                                .headers = {{"Authorization", "Basic " + credentials},
                                            {"Content-Type", "application/x-www-form-urlencoded"},
                                            {"Accept", "application/json"}},
                                .body = form,
                                .extra_ca_file = config.extra_ca_file});
    } catch (const OutboundError& error) {
        throw OidcError(std::string("Token-Endpunkt nicht erreichbar: ") + error.what());
    }
    // Parsed before the status is tested, because a refusal carries its error code in the JSON
    // body.
    json token = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || !token.is_object()) {
        // The error code only; the answer could echo what we sent.
        std::string reason = token.is_object() ? token.value("error", "") : "";
        throw OidcError("Token-Endpunkt: HTTP " + std::to_string(answer.status) +
                        (reason.empty() ? "" : " " + reason));
    }
    return token;
}

// False makes exchange_code fetch the keys again, so a set without a "keys" array leads to a new
// fetch as well.
bool knows_key(const json& key_set, const std::string& kid) {
    if (!key_set.contains("keys") || !key_set["keys"].is_array()) return false;
    for (const auto& jwk : key_set["keys"])
        if (jwk.value("kid", "") == kid) return true;
    return false;
}

// Completes the claims with the user info endpoint's answer about the same subject.
void add_user_info(const OidcClientConfig& config, const json& meta,
                   const std::string& access_token, json& claims) {
    // Without an endpoint or an access token the claims stay as the ID token gave them.
    if (!meta.contains("userinfo_endpoint") || !meta["userinfo_endpoint"].is_string() ||
        access_token.empty())
        return;
    OutboundAnswer info;
    try {
        info = send_outbound({.url = meta["userinfo_endpoint"].get<std::string>(),
                              .headers = {{"Authorization", "Bearer " + access_token},
                                          {"Accept", "application/json"}},
                              .extra_ca_file = config.extra_ca_file});
    } catch (const OutboundError& error) {
        throw OidcError(std::string("Benutzerinfo nicht erreichbar: ") + error.what());
    }
    json user = json::parse(info.body, nullptr, false);
    // Another status or a body that is no JSON object is passed over and the sign-in goes on,
    // whereas a transport failure above ends it.
    if (info.status != 200 || !user.is_object()) return;
    // Only an answer about the same subject completes the claims.
    if (user.value("sub", "") != claims.value("sub", "")) {
        throw OidcError("Benutzerinfo für ein anderes Subjekt");
    }
    // Userinfo values replace claims of the same name, so validate_id_token has to run before this
    // merge.
    for (auto& [name, value] : user.items()) claims[name] = value;
}

}  // namespace

json OidcClient::exchange_code(Session& session, const FormData& query) {
    // Taken out first, so a failure in any later step also uses up the state and the user has to
    // start a new sign-in.
    const json saved = take_saved_state(session, query);
    const auto code = query.get("code");
    if (!code || code->empty()) throw OidcError("Kein Code erhalten");

    const json meta = metadata();
    const json token = request_tokens(config_, meta, *code, saved);
    const std::string id_token = token.value("id_token", "");
    if (id_token.empty()) throw OidcError("Kein ID-Token erhalten");

    // The kept keys are tried first; a token without a "kid" never causes a second fetch.
    json key_set = keys(false);
    if (auto kid = id_token_key_id(id_token); kid && !knows_key(key_set, *kid))
        key_set = keys(true);  // the server may have rolled its keys
    json claims = validate_id_token(id_token, key_set, config_.issuer, config_.client_id,
                                    saved.value("nonce", ""), std::chrono::system_clock::now());
    add_user_info(config_, meta, token.value("access_token", ""), claims);
    return claims;
}

}  // namespace zelmo::core
