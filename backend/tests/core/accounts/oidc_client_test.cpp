/*
 * Tests the OpenID Connect client at two levels. The validation tests sign tokens with RSA keys
 * made here and check them against a fixed time, so each case differs from a good token in a known
 * way. The exchange tests run the client against a small HTTP server on its own thread, which
 * signs tokens with the real clock and the nonce the test hands it. The state tests need no
 * server, as they put the saved state into the session by hand.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/accounts/oidc_client.h"
#include "app/core/crypto/digest.h"
#include "app/core/web/form_data.h"

namespace zelmo::core::testing {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Unpadded base64url is the form that token parts, JWK numbers and the code challenge share, so
// one helper serves them all.
std::string b64url(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::url_safe, false);
}

// An RSA key of the test, with its public half as a JWK.
class TestKey {
  public:
    // Generating 2048 bits takes noticeable time, which is why the keys below are function statics
    // made once per run.
    explicit TestKey(std::string kid) : kid_(std::move(kid)) {
        key_.reset(EVP_RSA_gen(2048));
        if (!key_) throw std::runtime_error("EVP_RSA_gen");
    }
    json jwk() const {
        return {{"kty", "RSA"},
                {"kid", kid_},
                {"use", "sig"},
                {"alg", "RS256"},
                {"n", b64url(bn(OSSL_PKEY_PARAM_RSA_N))},
                {"e", b64url(bn(OSSL_PKEY_PARAM_RSA_E))}};
    }
    std::string sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
        // Given no other padding, an RSA key signs with PKCS#1 v1.5, which together with SHA-256
        // is what RS256 means.
        EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        std::size_t size = 0;
        // The first call, without a buffer, only asks for the largest possible size; the second
        // signs and sets the size really used, to which the string is then cut.
        EVP_DigestSign(md.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        std::string signature(size, '\0');
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        signature.resize(size);
        return signature;
    }
    const std::string& kid() const { return kid_; }

  private:
    std::string bn(const char* name) const {
        BIGNUM* value = nullptr;
        // The pointer must be null on entry: OpenSSL then allocates the number, and it is ours to
        // free.
        EVP_PKEY_get_bn_param(key_.get(), name, &value);
        std::string bytes(BN_num_bytes(value), '\0');
        // Writes big-endian bytes without leading zeros, as a JWK wants them; a 2048-bit modulus
        // gives 256 bytes.
        BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_free(value);
        return bytes;
    }
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
    std::string kid_;
};

// Made at first use. The fake server's thread asks for it too, which is fine because the language
// makes the initialisation of a function static thread-safe.
const TestKey& server_key() {
    static const TestKey key("key-1");
    return key;
}
// Because the id matches, a lookup in the key set finds a key, and only the signature check can
// tell the two apart.
const TestKey& other_key() {
    static const TestKey key("key-1");  // same key id, different key
    return key;
}

// The same instant twice, once as the time given to the validator and once as the number put into
// claims; change both together.
const Clock::time_point NOW = Clock::time_point(std::chrono::seconds(1'800'000'000));
constexpr std::int64_t NOW_S = 1'800'000'000;

// Issuer, audience and nonce must agree with what validate() expects. Each call gives a fresh
// object, so a test may change its copy freely.
json good_claims() {
    return {{"iss", "http://127.0.0.1:9/realms/zelmo"},
            {"sub", "sub-1"},
            {"aud", "zelmo-auftrag"},
            {"exp", NOW_S + 300},
            {"iat", NOW_S - 10},
            {"nonce", "nonce-1"},
            {"email", "a@b.ch"}};
}

std::string token(const json& header, const json& claims, const TestKey& key = server_key()) {
    // The signature covers the encoded text of both parts joined by a dot, not the JSON itself.
    const std::string signed_part = b64url(header.dump()) + "." + b64url(claims.dump());
    return signed_part + "." + b64url(key.sign(signed_part));
}

json header(const std::string& alg = "RS256") { return {{"alg", alg}, {"kid", "key-1"}}; }

json keys() { return {{"keys", json::array({server_key().jwk()})}}; }

// Holds everything but the token constant, so a refusal can only come from the token.
json validate(const std::string& compact) {
    return validate_id_token(compact, keys(), "http://127.0.0.1:9/realms/zelmo", "zelmo-auftrag",
                             "nonce-1", NOW);
}

TEST(IdTokenValidation, AGoodTokenGivesItsClaims) {
    const json claims = validate(token(header(), good_claims()));
    EXPECT_EQ(claims["sub"], "sub-1");
    EXPECT_EQ(claims["email"], "a@b.ch");
    EXPECT_EQ(id_token_key_id(token(header(), good_claims())), "key-1");

    // Several audiences: accepted when this client is among them and is the party named.
    json several = good_claims();
    // Two plain strings in braces become a JSON array here; nlohmann makes an object only when
    // every element is itself a pair that begins with a string.
    several["aud"] = {"other", "zelmo-auftrag"};
    several["azp"] = "zelmo-auftrag";
    EXPECT_EQ(validate(token(header(), several))["sub"], "sub-1");
    // A clock a little behind or ahead of the server's is tolerated.
    json skewed = good_claims();
    // 60 seconds off is accepted here and 600 is refused in the next test, so the tolerance lies
    // somewhere between.
    skewed["exp"] = NOW_S - 60;
    skewed["iat"] = NOW_S + 60;
    EXPECT_EQ(validate(token(header(), skewed))["sub"], "sub-1");
}

TEST(IdTokenValidation, EveryFaultIsRefused) {
    using Change = std::function<std::string()>;
    // Changes the claims before signing, so the signature is valid and only the changed claim can
    // cause the refusal.
    auto with = [](std::function<void(json&)> change) {
        json claims = good_claims();
        change(claims);
        return token(header(), claims);
    };
    const std::string good = token(header(), good_claims());
    const std::vector<std::pair<std::string, Change>> cases = {
        {"signed by another key", [] { return token(header(), good_claims(), other_key()); }},
        {"claims changed after signing",
         [&] {
             json claims = good_claims();
             claims["sub"] = "admin";
             auto dot = good.find('.');
             // Keeps the header up to the first dot and the signature from the last dot on, and
             // swaps only the claims between them.
             return good.substr(0, dot + 1) + b64url(claims.dump()) + good.substr(good.rfind('.'));
         }},
        {"alg none",
         [] { return b64url(header("none").dump()) + "." + b64url(good_claims().dump()) + "."; }},
        {"alg HS256 keyed with the public key",
         [] {
             const std::string part =
                 b64url(header("HS256").dump()) + "." + b64url(good_claims().dump());
             // The MAC key is the public modulus in its base64url text, so no secret went into
             // this token. A validator that let the header choose the method could compute the
             // same value.
             return part + "." +
                    b64url(hmac_sha256(server_key().jwk()["n"].get<std::string>(), part));
         }},
        {"another issuer",
         [&] { return with([](json& c) { c["iss"] = "http://127.0.0.1:9/realms/x"; }); }},
        {"an issuer that extends the expected one",
         [&] { return with([](json& c) { c["iss"] = "http://127.0.0.1:9/realms/zelmo-evil"; }); }},
        {"an issuer with a trailing slash",
         [&] { return with([](json& c) { c["iss"] = "http://127.0.0.1:9/realms/zelmo/"; }); }},
        // Signed with RS256 by the right key, so only the check of the label itself refuses.
        {"RS256 signature, header says RS512",
         [] { return token(header("RS512"), good_claims()); }},
        {"RS256 signature, header says PS256",
         [] { return token(header("PS256"), good_claims()); }},
        {"RS256 signature, header without alg",
         [] {
             return token(json{{"kid", "key-1"}}, good_claims());
         }},
        {"no issuer", [&] { return with([](json& c) { c.erase("iss"); }); }},
        {"another audience", [&] { return with([](json& c) { c["aud"] = "other-client"; }); }},
        {"several audiences, other party",
         [&] {
             return with([](json& c) {
                 // This client is among the audiences, yet that is not enough when there are
                 // several: azp has to name it as well, which the next case checks by leaving azp
                 // out.
                 c["aud"] = {"zelmo-auftrag", "other"};
                 c["azp"] = "other";
             });
         }},
        {"several audiences, no party",
         [&] { return with([](json& c) {
                   c["aud"] = {"zelmo-auftrag", "other"};
               }); }},
        {"expired", [&] { return with([](json& c) { c["exp"] = NOW_S - 600; }); }},
        {"no expiry", [&] { return with([](json& c) { c.erase("exp"); }); }},
        {"issued in the future", [&] { return with([](json& c) { c["iat"] = NOW_S + 600; }); }},
        {"no issue time", [&] { return with([](json& c) { c.erase("iat"); }); }},
        {"another nonce", [&] { return with([](json& c) { c["nonce"] = "nonce-2"; }); }},
        {"no nonce", [&] { return with([](json& c) { c.erase("nonce"); }); }},
        {"two parts", [&] { return good.substr(0, good.rfind('.')); }},
        {"four parts", [&] { return good + ".x"; }},
        {"not base64", [&] { return "***." + good.substr(good.find('.') + 1); }},
    };
    // Each token is built only when its turn comes, and the name tells which case failed.
    for (const auto& [name, make] : cases) {
        EXPECT_THROW(validate(make()), OidcError) << name;
    }
    // A key set without the token's key, or an empty one.
    EXPECT_THROW(
        validate_id_token(good, json{{"keys", json::array({other_key().jwk()})}},
                          "http://127.0.0.1:9/realms/zelmo", "zelmo-auftrag", "nonce-1", NOW),
        OidcError);
    // A key set without even a keys member must end in OidcError too, not in an exception of the
    // JSON library.
    EXPECT_THROW(validate_id_token(good, json::object(), "http://127.0.0.1:9/realms/zelmo",
                                   "zelmo-auftrag", "nonce-1", NOW),
                 OidcError);
    // An empty expected nonce never matches a token without one.
    json no_nonce = good_claims();
    no_nonce.erase("nonce");
    EXPECT_THROW(validate_id_token(token(header(), no_nonce), keys(),
                                   "http://127.0.0.1:9/realms/zelmo", "zelmo-auftrag", "", NOW),
                 OidcError);
}

// Unlike other_key, this one has an id of its own, so a client holding only the first key set does
// not find it.
const TestKey& rolled_key() {
    static const TestKey key("key-2");
    return key;
}

// A small identity server on 127.0.0.1 whose answers the test controls: it rolls its keys
// after the first token, and counts how often its key set is fetched.
class FakeIdentityServer {
  public:
    FakeIdentityServer() {
        // Binding comes before listening because the issuer, and every address the discovery
        // answer gives, contains the port. The handlers capture this, so the object must stay
        // where it was built.
        port_ = server_.bind_to_any_port("127.0.0.1");
        issuer_ = "http://127.0.0.1:" + std::to_string(port_) + "/realms/zelmo";
        server_.Get("/realms/zelmo/.well-known/openid-configuration",
                    [this](const httplib::Request&, httplib::Response& res) {
                        res.set_content(json{{"issuer", issuer_},
                                             {"authorization_endpoint", issuer_ + "/auth"},
                                             {"token_endpoint", issuer_ + "/token"},
                                             {"userinfo_endpoint", issuer_ + "/userinfo"},
                                             {"jwks_uri", issuer_ + "/certs"}}
                                            .dump(),
                                        "application/json");
                    });
        server_.Get("/realms/zelmo/certs", [this](const httplib::Request&, httplib::Response& res) {
            ++key_fetches;
            // Keys and tokens switch on the same flag, so the server never signs with a key it
            // does not publish at that moment.
            const TestKey& key = rolled ? rolled_key() : server_key();
            res.set_content(json{{"keys", json::array({key.jwk()})}}.dump(), "application/json");
        });
        server_.Post("/realms/zelmo/token", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
            last_token_form = req.body;
            last_authorization = req.get_header_value("Authorization");
            json claims = good_claims();
            claims["iss"] = issuer_;
            claims["nonce"] = nonce_to_sign;
            // The client is given no time in an exchange, so these claims follow the real clock:
            // expiry lies 300 seconds ahead, and issue time, 310 before that, 10 seconds back.
            claims["exp"] =
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
                    .count() +
                300;
            claims["iat"] = claims["exp"].get<std::int64_t>() - 310;
            const TestKey& key = rolled ? rolled_key() : server_key();
            json head = {{"alg", "RS256"}, {"kid", key.kid()}};
            res.set_content(
                json{{"id_token", token(head, claims, key)}, {"access_token", "the-access"}}.dump(),
                "application/json");
        });
        // Answers only when the test gave it something to say.
        server_.Get("/realms/zelmo/userinfo",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        // With no user info set, the answer is 404, and the sign-in is still
                        // expected to succeed on the token's claims alone.
                        if (user_info.is_null() ||
                            req.get_header_value("Authorization") != "Bearer the-access") {
                            res.status = 404;
                            return;
                        }
                        res.set_content(user_info.dump(), "application/json");
                    });
        // All routes are registered before the thread starts. The loop after it waits until the
        // server runs, so that neither a request nor the destructor's stop can come too early.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~FakeIdentityServer() {
        // Listening returns only once the server is stopped; joining first would wait forever.
        server_.stop();
        thread_.join();
    }
    const std::string& issuer() const { return issuer_; }

    // These two are atomic because both threads use them. The plain members below rely on the test
    // touching them only between requests, never while one is under way.
    std::atomic<int> key_fetches{0};
    std::atomic<bool> rolled{false};
    std::string nonce_to_sign;
    json user_info;
    std::string last_token_form;
    std::string last_authorization;

  private:
    httplib::Server server_;
    int port_ = 0;
    std::string issuer_;
    std::thread thread_;
};

// Starts a sign-in and answers it as the identity server would; gives the query string.
std::string start_sign_in(OidcClient& client, Session& session, FakeIdentityServer& idp) {
    const std::string url = client.authorization_redirect(session);
    const auto query = parse_urlencoded(url.substr(url.find('?') + 1));
    // The server holds one nonce at a time, so a sign-in has to be exchanged before the next one
    // is started.
    idp.nonce_to_sign = query.get("nonce").value_or("");
    return "code=the-code&state=" + query.get("state").value_or("");
}

TEST(OidcCodeExchange, SendsTheVerifierAndFetchesTheKeysAgainOnceForAnUnknownKeyId) {
    FakeIdentityServer idp;
    OidcClient client({.issuer = idp.issuer(),
                       .client_id = "zelmo-auftrag",
                       .client_secret = "secret of the test",
                       .redirect_uri = "http://127.0.0.1:9/auth/callback"});
    Session session;
    const std::string url = client.authorization_redirect(session);
    const auto params = parse_urlencoded(url.substr(url.find('?') + 1));
    EXPECT_TRUE(url.starts_with(idp.issuer() + "/auth?"));
    EXPECT_EQ(params.get("code_challenge_method"), "S256");
    EXPECT_EQ(params.get("scope"), "openid email profile");
    EXPECT_EQ(params.get("redirect_uri"), "http://127.0.0.1:9/auth/callback");
    // Copied before the exchange, because the exchange uses up the saved state and the verifier is
    // needed again below.
    const json saved = session.data()[OIDC_STATES_KEY][*params.get("state")];
    // The address carries only the hash of the verifier; the verifier itself waits in the session
    // and first goes out with the token request.
    EXPECT_EQ(b64url(sha256(saved["code_verifier"].get<std::string>())),
              params.get("code_challenge"));
    idp.nonce_to_sign = *params.get("nonce");

    json claims = client.exchange_code(
        session, parse_urlencoded("code=the-code&state=" + *params.get("state")));
    EXPECT_EQ(claims["sub"], "sub-1");
    EXPECT_EQ(idp.key_fetches, 1);
    const auto form = parse_urlencoded(idp.last_token_form);
    EXPECT_EQ(form.get("grant_type"), "authorization_code");
    EXPECT_EQ(form.get("code"), "the-code");
    EXPECT_EQ(form.get("code_verifier"), saved["code_verifier"].get<std::string>());
    // Id and secret are percent-encoded before they are joined and encoded as Basic credentials,
    // hence %20 for each space in the secret.
    EXPECT_EQ(idp.last_authorization,
              "Basic " + base64_encode("zelmo-auftrag:secret%20of%20the%20test"));

    // A known key: no second fetch. Then the server rolls its keys: fetched once more.
    claims = client.exchange_code(session, parse_urlencoded(start_sign_in(client, session, idp)));
    EXPECT_EQ(idp.key_fetches, 1);
    // From here tokens name key-2, which the client's kept key set lacks, so it has to fetch once
    // more and the count goes from 1 to 2.
    idp.rolled = true;
    claims = client.exchange_code(session, parse_urlencoded(start_sign_in(client, session, idp)));
    EXPECT_EQ(claims["sub"], "sub-1");
    EXPECT_EQ(idp.key_fetches, 2);

    // A token signed for another sign-in's nonce is refused.
    const std::string query = start_sign_in(client, session, idp);
    // Set after start_sign_in, which would otherwise overwrite it with the right nonce.
    idp.nonce_to_sign = "someone else's nonce";
    EXPECT_THROW(client.exchange_code(session, parse_urlencoded(query)), OidcError);
}

// The user info completes the claims only when it speaks of the token's subject.
TEST(OidcCodeExchange, TheUserInfoOfAnotherSubjectIsRefused) {
    FakeIdentityServer idp;
    OidcClient client({.issuer = idp.issuer(),
                       .client_id = "zelmo-auftrag",
                       .client_secret = "s",
                       .redirect_uri = "http://127.0.0.1:9/auth/callback"});
    Session session;
    idp.user_info = {{"sub", "sub-1"}, {"email", "anna@example.ch"}};
    json claims =
        client.exchange_code(session, parse_urlencoded(start_sign_in(client, session, idp)));
    EXPECT_EQ(claims["email"], "anna@example.ch");
    EXPECT_EQ(claims["sub"], "sub-1");

    idp.user_info = {{"sub", "someone-else"}, {"email", "mallory@example.ch"}};
    const std::string query = start_sign_in(client, session, idp);
    // Caught by hand because the text matters: another OidcError, such as one for a failed
    // request, must not pass for this refusal.
    try {
        client.exchange_code(session, parse_urlencoded(query));
        ADD_FAILURE() << "the other subject's info was taken";
    } catch (const OidcError& error) {
        EXPECT_STREQ(error.what(), "Benutzerinfo für ein anderes Subjekt");
    }
}

TEST(OidcStates, AnAnswerWithoutItsSavedStateIsAMismatchAndAStateCountsOnce) {
    OidcClient client({.issuer = "http://127.0.0.1:9/realms/zelmo/",
                       .client_id = "zelmo-auftrag",
                       .client_secret = "s",
                       .redirect_uri = "http://127.0.0.1:9/auth/callback"});
    // The trailing slash is cut from the configured issuer; issuers are compared exactly, so a
    // slash left there would refuse good tokens.
    EXPECT_EQ(client.config().issuer, "http://127.0.0.1:9/realms/zelmo");
    Session session;
    session.data()[OIDC_STATES_KEY] = {{"known", {{"nonce", "n"}, {"code_verifier", "v"}}}};
    // State missing, empty and unknown. Each is refused without touching the saved entry, so a
    // stray answer cannot spoil a sign-in that is still open.
    for (const std::string query : {"code=c", "code=c&state=", "code=c&state=unknown"}) {
        EXPECT_THROW(client.exchange_code(session, parse_urlencoded(query)), OidcStateMismatch)
            << query;
        EXPECT_TRUE(session.data()[OIDC_STATES_KEY].contains("known"));
    }
    // The identity server's refusal still uses up the state.
    EXPECT_THROW(client.exchange_code(session, parse_urlencoded("state=known&error=access_denied")),
                 OidcError);
    // With its last state gone, the whole entry leaves the session rather than staying behind
    // empty.
    EXPECT_FALSE(session.data().contains(OIDC_STATES_KEY));
    EXPECT_THROW(client.exchange_code(session, parse_urlencoded("state=known&code=c")),
                 OidcStateMismatch);
}

}  // namespace
}  // namespace zelmo::core::testing
