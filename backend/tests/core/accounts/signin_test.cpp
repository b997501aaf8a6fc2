/*
 * Runs a whole backend on a database in a temporary folder and checks signing in and out as a
 * browser sees it: status, Location, cookies and page text. Users are written straight into the
 * database, and a session cookie made for their id replaces the password step where that is not
 * the subject. Redirects whose encoding matters are read from the raw answer, since the client
 * decodes them. The same fixture also hands identity claims directly to the account code, without
 * a request. The remaining tests build the sign-out page and the logout chain from plain values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "app/assembly/signed_in_routes.h"
#include "app/core/accounts/signin.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/security/passwords.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/web/http_error.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

using json = nlohmann::ordered_json;
using Settings_ = std::map<std::string, std::string>;

// Without a client secret for the identity server these settings leave password sign-in on. The
// spaces after the commas in the prefix list are part of the test: the entries have to match
// without them.
Settings_ web_settings(const TempDir& dir, Settings_ extra = {}) {
    Settings_ settings = {
        {"DATABASE_URL", "sqlite:///" + (dir.path() / "web.db").string()},
        {"SECRET_KEY", "sign-in test secret"},
        {"DATA_ENCRYPTION_KEY", "sign-in test data key"},
        {"PUBLIC_BASE_URL", "https://zavovez.example"},
        {"ACCOUNT_SESSION_ORIGINS", "https://www.zelmo.example"},
        {"ACCOUNT_PAGE_URL", "https://www.zelmo.example/account.html?status=authenticated"},
        {"LOGOUT_REDIRECT_PREFIXES",
         "https://zavovez.example/, https://partner.example/, "
         "https://id.example/realms/zelmo/protocol/openid-connect/logout"}};
    // An extra setting replaces a default of the same name, so a test can change one value and
    // keep the rest.
    for (auto& [name, value] : extra) settings[name] = value;
    return settings;
}

// The Location header as sent (the test client would decode it).
std::string location_on_the_wire(BackendServer& server, const std::string& method,
                                 const std::string& path, const std::string& form = "") {
    // Connection: close makes the server end the connection after its answer, so the end of the
    // data is the end of the answer.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + server.host() +
                          "\r\nOrigin: " + server.origin() + "\r\nConnection: close\r\n";
    // A POST without a form still gets its headers, with a Content-Length of 0, so the server does
    // not wait for a body.
    if (method == "POST") {
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n";
    }
    std::string answer = server.raw(request + "\r\n" + form);
    // An EXPECT, so a wrong status is reported with the whole answer and the caller goes on with
    // whatever Location there is.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 303 ")) << path << "\n" << answer;
    auto start = answer.find("\r\nLocation: ");
    if (start == std::string::npos) return "";
    // Twelve is the length of the text searched for: two characters of line end and the ten of
    // "Location: ". The search is exact, so the header must be written with this capital letter.
    start += 12;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// The web edition with password sign-in.
class PasswordSignIn : public ::testing::Test {
  protected:
    // Only anna gets a full name; the others have an empty one, which the session test uses to
    // check what is shown instead.
    RecordId add_user(const std::string& name, const std::string& password, bool active = true,
                      const std::string& email = "") {
        DbSession session = server.db();
        User user;
        user.username = name;
        user.password_hash = hash_password(password);
        user.full_name = name == "anna" ? "Anna Muster" : "";
        user.email = email;
        user.is_active = active;
        save_record(session, user);
        // The server reads through sessions of its own, so the user must be committed before a
        // request can find it.
        session.commit();
        return user.id;
    }
    httplib::Result post_login(const std::string& username, const std::string& password,
                               const std::string& next) {
        auto client = server.same_origin_client();
        return client.Post(
            "/login",
            httplib::Params{{"username", username}, {"password", password}, {"next", next}});
    }
    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        auto client = server.same_origin_client();
        return client.Get(path, headers);
    }
    // Makes a valid session without signing in, so tests of other routes do not depend on the
    // password check.
    std::string cookie_of(RecordId id) { return server.session_cookie({{"user_id", id}}); }

    // Must stand before the server, whose settings use the path; the server is then also destroyed
    // before its folder.
    TempDir dir;
    BackendServer server{web_settings(dir)};
};

TEST_F(PasswordSignIn, CorrectPasswordSignsInAndGoesOnlyToLocalTargets) {
    add_user("anna", "Gehe1m-Zürich");
    // Pairs of the target asked for and the one expected. A path with its query is kept as it is.
    // A full address, one starting with two slashes, and one with a slash and a backslash, which
    // browsers read as two slashes, all lead away from the site and become "/".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/quotes", "/quotes"},
        {"/quotes?page=2", "/quotes?page=2"},
        {"https://evil.example/quotes", "/"},
        {"//evil.example", "/"},
        {"/\\evil.example", "/"},
    };
    for (const auto& [next, location] : cases) {
        auto res = post_login("anna", "Gehe1m-Zürich", next);
        ASSERT_TRUE(res) << next;
        EXPECT_EQ(res->status, 303) << next;
        EXPECT_EQ(res->get_header_value("Location"), location) << next;
        const auto cookie = res->get_header_value("Set-Cookie");
        EXPECT_NE(cookie.find(server.backend().settings.session_cookie_name + "="),
                  std::string::npos);
        // The new cookie names the user: the dashboard opens with it.
        auto session = cookie.substr(0, cookie.find(';'));
        auto dashboard = get("/account/session.json", {{"Cookie", session}});
        ASSERT_TRUE(dashboard);
        EXPECT_EQ(json::parse(dashboard->body)["username"], "anna") << next;
    }
}

// A wrong password, an unknown name and a deactivated account with the right password must look
// the same from outside, so the answer does not tell which names exist.
TEST_F(PasswordSignIn, EveryRefusalGivesTheSameAnswerAndNoSession) {
    add_user("anna", "richtig");
    add_user("bruno", "richtig", /*active=*/false);
    struct Case {
        std::string username, password;
    };
    const std::vector<Case> cases = {
        {"anna", "falsch"},   {"nobody", "richtig"}, {"bruno", "richtig"},  // deactivated
        {"Anna", "richtig"},                                                // letter case counts
        {" anna", "richtig"},                                               // no trimming
        {"anna", "Richtig"},
    };
    for (const auto& c : cases) {
        auto res = post_login(c.username, c.password, "/quotes");
        ASSERT_TRUE(res) << c.username;
        EXPECT_EQ(res->status, 400) << c.username << "/" << c.password;
        EXPECT_NE(res->body.find("Login stimmt nicht."), std::string::npos) << c.username;
        // The form comes back with the target asked for, so a second try with the right password
        // still leads to /quotes.
        EXPECT_NE(res->body.find("name=\"next\" value=\"/quotes\""), std::string::npos);
        EXPECT_EQ(res->get_header_value("X-Robots-Tag"), "noindex, follow");
        EXPECT_EQ(res->get_header_value("Content-Language"), "de-CH");
        EXPECT_FALSE(res->has_header("Set-Cookie")) << c.username;
    }
}

// A path of the route with every parameter filled in with a value it accepts.
std::string filled_path(const std::string& route_path) {
    // The keys include the braces, as the name cut out of the path does below. A new parameter
    // that does not accept 1 needs an entry here.
    static const std::map<std::string, std::string> values = {{"{filename}", "sicherung.zip"},
                                                              {"{folder_name}", "data"},
                                                              {"{area_key}", "all"},
                                                              {"{document_type}", "quote"}};
    std::string path;
    for (std::size_t at = 0; at < route_path.size();) {
        const auto open = route_path.find('{', at);
        if (open == std::string::npos) {
            // No further parameter: the rest of the path is taken over and the loop ends.
            path += route_path.substr(at);
            break;
        }
        const auto close = route_path.find('}', open);
        path += route_path.substr(at, open - at);
        const std::string name = route_path.substr(open, close - open + 1);
        path += values.contains(name) ? values.at(name) : "1";
        at = close + 1;
    }
    return path;
}

TEST_F(PasswordSignIn, EveryRouteThatNeedsAUserSendsASignedOutRequestToTheSignInFirst) {
    // Posted without a single field: the missing input must not be answered before the
    // missing sign-in.
    int checked = 0;
    // Goes through the routes the running app has registered, so a new route that needs a user is
    // tested without being added here.
    for (const auto& route : server.backend().app->routes().listing()) {
        if (!zelmo::route_needs_user(route.name)) continue;
        const std::string path = filled_path(route.path);
        const std::string location = location_on_the_wire(server, route.method, path);
        // The whole path is encoded as one query value, its slashes too: "/quotes" gives
        // next=%2Fquotes.
        EXPECT_EQ(location, "/login?next=" + url_encode(path)) << route.method << " " << path;
        ++checked;
    }
    // Without this the test would also pass if the listing were empty or no route were held back.
    EXPECT_GT(checked, 100);
    // The routes that work signed out are not held back.
    EXPECT_FALSE(zelmo::route_needs_user("login_submit"));
    EXPECT_FALSE(zelmo::route_needs_user("terms"));
    EXPECT_TRUE(zelmo::route_needs_user("account_return"));
    // A route name that is not known to the function is not held back.
    EXPECT_FALSE(zelmo::route_needs_user("a_test_route"));
}

TEST_F(PasswordSignIn, TheSignInPageOffersTheFormOrSendsASignedInUserOn) {
    auto page = get("/login?next=%2Fquotes%3Fpage%3D2");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("X-Robots-Tag"), "noindex, follow");
    EXPECT_NE(page->body.find("<form method=\"post\" action=\"/login\">"), std::string::npos);
    // The target arrives encoded and stands in the form decoded, with its own query.
    EXPECT_NE(page->body.find("name=\"next\" value=\"/quotes?page=2\""), std::string::npos);
    EXPECT_NE(page->body.find("name=\"username\""), std::string::npos);
    EXPECT_NE(page->body.find("name=\"password\" type=\"password\""), std::string::npos);
    EXPECT_EQ(page->body.find("Login stimmt nicht."), std::string::npos);
    EXPECT_EQ(page->body.find("/register"), std::string::npos);  // no identity server

    auto defaulted = get("/login");
    ASSERT_TRUE(defaulted);
    // A missing target becomes /dashboard, while the password test above expects "/" for one that
    // is not allowed.
    EXPECT_NE(defaulted->body.find("name=\"next\" value=\"/dashboard\""), std::string::npos);

    const RecordId anna = add_user("anna", "x");
    // With a session the form is skipped and the target is used at once.
    auto signed_in = get("/login?next=%2Fquotes", {{"Cookie", cookie_of(anna)}});
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 303);
    EXPECT_EQ(signed_in->get_header_value("Location"), "/quotes");
}

// Both addresses pass the visitor on to /login with the target encoded again.
TEST_F(PasswordSignIn, WithoutTheIdentityServerRegisterAndAuthLoginLeadToThePasswordPage) {
    for (std::string path : {"/register", "/auth/login"}) {
        auto res = get(path + "?next=%2Fquotes%3Fpage%3D2");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 303) << path;
        // Asked a second time over the raw connection, because the client would show the Location
        // decoded and a lost encoding of ? or = would not be noticed.
        EXPECT_EQ(location_on_the_wire(server, "GET", path + "?next=%2Fquotes%3Fpage%3D2"),
                  "/login?next=%2Fquotes%3Fpage%3D2")
            << path;
        EXPECT_EQ(res->get_header_value("X-Robots-Tag"), "noindex, follow") << path;
        // The foreign target is already replaced by "/" here and is not passed on to the next
        // page.
        EXPECT_EQ(location_on_the_wire(server, "GET", path + "?next=https://evil.example"),
                  "/login?next=%2F")
            << path;
    }
    auto callback = get("/auth/callback?code=abc&state=def");
    ASSERT_TRUE(callback);
    // The callback has no page to fall back to, so it answers with an error instead of a redirect.
    EXPECT_EQ(callback->status, 503);
    EXPECT_NE(callback->body.find("Zelmo Auth ist nicht konfiguriert."), std::string::npos);

    auto logout = get("/logout");
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->status, 303);
    EXPECT_EQ(logout->get_header_value("Location"), "/login");
}

TEST_F(PasswordSignIn, AccountSessionJsonShowsTheUserAndGrantsOnlyListedOrigins) {
    const RecordId anna = add_user("anna", "x", true, "anna@muster.ch");
    const RecordId plain = add_user("plain", "x");

    auto anonymous = get("/account/session.json");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 200);
    // Compared as text: a signed-out visitor gets this one field and nothing else.
    EXPECT_EQ(anonymous->body, R"({"authenticated":false})");

    auto signed_in = get("/account/session.json", {{"Cookie", cookie_of(anna)}});
    ASSERT_TRUE(signed_in);
    json body = json::parse(signed_in->body);
    // The json type here keeps the fields in the order received, so the comparison also fixes
    // their order in the answer.
    std::vector<std::string> keys;
    for (auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"authenticated", "username", "full_name", "email",
                                              "auth_provider", "role", "created_at"}));
    EXPECT_EQ(body["authenticated"], true);
    EXPECT_EQ(body["full_name"], "Anna Muster");
    EXPECT_EQ(body["email"], "anna@muster.ch");
    EXPECT_EQ(body["auth_provider"], "local");
    // regex_match covers the whole text, so a fraction of a second or a time zone at the end would
    // fail.
    EXPECT_TRUE(std::regex_match(body["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
        << body["created_at"];

    auto no_name = get("/account/session.json", {{"Cookie", cookie_of(plain)}});
    ASSERT_TRUE(no_name);
    // This user has no full name, and the username takes its place.
    EXPECT_EQ(json::parse(no_name->body)["full_name"], "plain");

    struct Case {
        std::string origin;
        bool granted;
    };
    // The third origin starts with the listed one, so a check of the beginning only would wrongly
    // grant it.
    for (const Case& c :
         {Case{"https://www.zelmo.example", true}, Case{"https://evil.example", false},
          Case{"https://www.zelmo.example.evil.example", false}}) {
        for (std::string method : {"GET", "OPTIONS"}) {
            // The plain client is used so that the Origin header set here is the one sent.
            auto client = server.client();
            httplib::Headers headers = {{"Origin", c.origin}};
            auto res = method == "GET" ? client.Get("/account/session.json", headers)
                                       : client.Options("/account/session.json", headers);
            ASSERT_TRUE(res) << c.origin << method;
            EXPECT_EQ(res->status, method == "GET" ? 200 : 204) << c.origin;
            EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.origin;
            // Expected for refused origins too: a cache must not give the answer for one origin to
            // another.
            EXPECT_EQ(res->get_header_value("Vary"), "Origin") << c.origin;
            // A missing header reads as empty text, so the same line checks that a refused origin
            // gets none.
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"),
                      c.granted ? c.origin : "")
                << c.origin << method;
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"),
                      c.granted ? "true" : "");
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"),
                      c.granted ? "GET, OPTIONS" : "");
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
                      c.granted ? "Content-Type" : "");
            if (method == "OPTIONS") {
                EXPECT_EQ(res->body, "");
            }
        }
    }
}

TEST_F(PasswordSignIn, AccountReturnNeedsAUserAndGoesToTheAccountPage) {
    auto anonymous = get("/account/return");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 303);
    // The account page lies on another host, so the sign-in is given the local route as target,
    // and that route then leads on.
    EXPECT_EQ(location_on_the_wire(server, "GET", "/account/return"),
              "/login?next=%2Faccount%2Freturn");

    const RecordId anna = add_user("anna", "x");
    auto signed_in = get("/account/return", {{"Cookie", cookie_of(anna)}});
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 303);
    // Exactly the ACCOUNT_PAGE_URL of the settings above.
    EXPECT_EQ(signed_in->get_header_value("Location"),
              "https://www.zelmo.example/account.html?status=authenticated");
}

TEST_F(PasswordSignIn, LocalLogoutClearsTheSessionAndGoesOnlyToAllowedPrefixes) {
    const RecordId anna = add_user("anna", "x");
    struct Case {
        std::string next;    // already percent-encoded for the query
        std::string target;  // empty: the short page
    };
    const std::vector<Case> cases = {
        {"https%3A%2F%2Fpartner.example%2Flocal-logout", "https://partner.example/local-logout"},
        {"%20https%3A%2F%2Fzavovez.example%2F%20", "https://zavovez.example/"},
        {"https%3A%2F%2Fevil.example%2F", ""},
        {"https%3A%2F%2Fpartner.example.evil.example%2F", ""},
        {"https%3A%2F%2Fpartner.example%2F%5Cevil", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // An empty case leaves the parameter out of the request altogether.
        const std::string path = c.next.empty() ? "/local-logout" : "/local-logout?next=" + c.next;
        auto res = get(path, {{"Cookie", cookie_of(anna)}});
        ASSERT_TRUE(res) << path;
        // The answer is a page and not a redirect, even with a target: the script in it goes on to
        // the next address.
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << path;
        EXPECT_EQ(res->get_header_value("Clear-Site-Data"), R"("cache", "storage")");
        // The session cookie is removed.
        EXPECT_NE(res->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
        if (c.target.empty()) {
            EXPECT_EQ(res->body, "<!doctype html><title>Logged out</title>") << path;
            EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/html", 0), 0u);
        } else {
            EXPECT_NE(res->body.find("<title>Abmeldung</title>"), std::string::npos);
            EXPECT_NE(res->body.find("var target = \"" + c.target + "\";"), std::string::npos)
                << res->body;
        }
    }
}

// Every sign-out expires the session cookie by name and leaves the device token alone: a
// browser told to clear all its cookies would lose the token and meet the name limit again.
TEST_F(PasswordSignIn, EverySignOutExpiresTheSessionCookieAndKeepsTheDeviceToken) {
    const RecordId anna = add_user("anna", "x");
    const std::string session_name = server.backend().settings.session_cookie_name;
    for (const std::string path :
         {"/logout", "/local-logout", "/local-logout?next=https%3A%2F%2Fpartner.example%2F"}) {
        // Both cookies go in one header, as a browser sends them, so the server has the device
        // token before it and could expire it by mistake.
        auto res = get(path, {{"Cookie", cookie_of(anna) + "; zavovez_device=token-of-the-test"}});
        ASSERT_TRUE(res) << path;
        std::vector<std::string> set_cookies;
        // Reads all the headers, since asking for one value would show the first Set-Cookie only
        // and hide a second.
        for (const auto& [name, value] : res->headers)
            if (name == "Set-Cookie") set_cookies.push_back(value);
        ASSERT_EQ(set_cookies.size(), 1u) << path;
        // Max-Age=0 makes the browser delete the cookie. It must carry the same name as the
        // session, and being the only one it shows that the device cookie is not touched.
        EXPECT_EQ(set_cookies[0].rfind(session_name + "=null; Max-Age=0;", 0), 0u)
            << path << ": " << set_cookies[0];
        const std::string cleared = res->get_header_value("Clear-Site-Data");
        EXPECT_EQ(cleared.find("cookies"), std::string::npos) << path;
        // For /logout only the absence of cookies in this header is required; the two others must
        // send exactly this value.
        if (path != "/logout") {
            EXPECT_EQ(cleared, R"("cache", "storage")") << path;
        }
    }
}

TEST(SignOutPage, ATargetCannotEndTheScript) {
    // The address holds what could end the script or the string in it: a closing tag, a quote, and
    // the two line separators U+2028 and U+2029, given here as their UTF-8 bytes.
    Response page = logout_continue_response(
        "https://partner.example/x?a=</script><script>alert(1)</"
        "script>&b=\xE2\x80\xA8\xE2\x80\xA9\"");
    EXPECT_EQ(page.body.find("</script><script>"), std::string::npos);
    EXPECT_NE(page.body.find("var target = \"https://partner.example/x?a=\\u003c/script\\u003e"
                             "\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\u0026b="
                             "\\u2028\\u2029\\\"\";"),
              std::string::npos)
        << page.body;
    // Exactly one script element: the page's own.
    EXPECT_EQ(page.body.find("<script>"), page.body.rfind("<script>"));
    EXPECT_NE(page.body.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(page.body.find("<meta name=\"robots\" content=\"noindex\">"), std::string::npos);
    EXPECT_NE(page.body.find("<h1>Abmeldung läuft</h1>"), std::string::npos);
    EXPECT_NE(page.body.find("<p>Bitte warten.</p>"), std::string::npos);
    EXPECT_NE(page.body.find("removeItem(\"zelmoHubAuth\")"), std::string::npos);
    EXPECT_NE(page.body.find("removeItem(\"zelmoHubLoggedIn\")"), std::string::npos);
    EXPECT_NE(page.body.find("sessionStorage.clear()"), std::string::npos);
    EXPECT_NE(page.body.find("window.location.replace(target)"), std::string::npos);
    EXPECT_EQ(page.header("Clear-Site-Data"), R"("cache", "storage")");
}

TEST(CentralLogout, TheChainVisitsEveryPartnerInOrderAndEndsAtTheIdentityServer) {
    Settings settings;
    // The slash at the end must not be doubled: the address expected below has a single one before
    // protocol.
    settings.keycloak_issuer = "https://id.example/realms/zelmo/";
    // Contains a space to show that the id is encoded, as %20 and not as a plus sign.
    settings.hub_logout_client_id = "zelmo hub";
    settings.hub_logout_return_url = "https://www.zelmo.example/?abgemeldet=1";
    settings.partner_logout_urls = {"https://zavovez.example/local-logout",
                                    "https://partner.example/local-logout/"};
    const std::string end_session =
        "https://id.example/realms/zelmo/protocol/openid-connect/logout?client_id=zelmo%20hub"
        "&post_logout_redirect_uri=https%3A%2F%2Fwww.zelmo.example%2F%3Fabgemeldet%3D1";
    // The chain is built from its end. The address of the identity server becomes the next of the
    // second partner, and that whole address the next of the first, so the innermost part is
    // encoded twice: its ":" is %3A at first and then %253A. Each stop decodes one layer and finds
    // the address of the next.
    EXPECT_EQ(
        build_central_logout_url(settings),
        "https://zavovez.example/local-logout?next=" +
            url_encode("https://partner.example/local-logout/?next=" + url_encode(end_session)));

    settings.partner_logout_urls.clear();
    // With no partner the chain is the identity server's address alone, without any encoding
    // around it.
    EXPECT_EQ(build_central_logout_url(settings), end_session);
}

// The identity server is switched on (its client secret is set).
TEST(IdentityServerModeOn, SignInRoutesLeadToTheIdentityServerAndLogoutWalksTheChain) {
    TempDir dir;
    // The client secret is what switches the mode on. The issuer is given without a closing slash
    // here, with one in the test above.
    BackendServer server{
        web_settings(dir, {{"KEYCLOAK_CLIENT_SECRET", "client secret of the test"},
                           {"KEYCLOAK_ISSUER", "https://id.example/realms/zelmo"},
                           {"HUB_LOGOUT_CLIENT_ID", "hub"},
                           {"HUB_LOGOUT_RETURN_URL", "https://www.zelmo.example/"},
                           {"PARTNER_LOGOUT_URLS", "https://zavovez.example/local-logout"}})};
    auto client = server.same_origin_client();
    auto form = client.Get("/login?next=%2Fquotes");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 303);
    // The password form is not shown in this mode; the target is passed on encoded.
    EXPECT_EQ(location_on_the_wire(server, "GET", "/login?next=%2Fquotes"),
              "/auth/login?next=%2Fquotes");
    EXPECT_EQ(form->get_header_value("X-Robots-Tag"), "noindex, follow");

    // A password posted here is not checked. The request goes on to the identity server, and the
    // target "//evil", which a browser would take for another host, becomes "/".
    auto posted = client.Post(
        "/login", httplib::Params{{"username", "a"}, {"password", "b"}, {"next", "//evil"}});
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 303);
    EXPECT_EQ(
        location_on_the_wire(server, "POST", "/login", "username=a&password=b&next=%2F%2Fevil"),
        "/auth/login?next=%2F");

    auto logout = client.Get(
        "/logout", {{"Cookie", server.session_cookie({{"user_id", 1}}) + "; zavovez_device=t"}});
    ASSERT_TRUE(logout);
    // Unlike the redirect in password mode this is a page with 200, whose script leads into the
    // chain of logouts.
    EXPECT_EQ(logout->status, 200);
    EXPECT_EQ(logout->get_header_value("Set-Cookie")
                  .rfind(server.backend().settings.session_cookie_name + "=null; Max-Age=0;", 0),
              0u);
    // Only the session cookie is set, so the device cookie sent along stays in the browser.
    EXPECT_EQ(logout->get_header_value_count("Set-Cookie"), 1u);
    EXPECT_EQ(logout->get_header_value("Clear-Site-Data"), R"("cache", "storage")");
    EXPECT_NE(logout->body.find("var target = \"" +
                                build_central_logout_url(server.backend().settings) + "\";"),
              std::string::npos)
        << logout->body;
    // Written out by hand, because the check above uses the same function as the server and would
    // not notice a mistake in it.
    EXPECT_NE(logout->body.find("https://zavovez.example/local-logout?next=https%3A%2F%2Fid."),
              std::string::npos);
}

// What the callback does with the identity server's claims.
class IdentityClaims : public PasswordSignIn {
  protected:
    IdentitySignIn sign_in(const json& claims) {
        DbSession session = server.db();
        auto result = sign_in_identity(session, claims);
        session.commit();
        return result;
    }
    std::vector<User> users() {
        DbSession session = server.db();
        // Ordered by id, so front() is the user added first.
        return find_records<User>(session, "1 = 1 ORDER BY id");
    }
};

TEST_F(IdentityClaims, NewUserNamesAreCleanedAndNumberedWhenTaken) {
    add_user("info.desk", "x");
    // A deactivated account keeps its name, so the number 2 is taken as well and the first case
    // gets 3.
    add_user("info.desk2", "x", /*active=*/false);
    const std::string fifty(50, 'a');
    // Fifty letters are cut to forty, and this user makes that name taken. The number is then
    // added to a shorter beginning of 32 letters, which leaves room for it.
    add_user(std::string(40, 'a'), "x");
    DbSession session = server.db();
    // Letters are made small, and spaces, the exclamation mark and umlauts are dropped, so "Max
    // Müller!" gives maxmller. Where nothing is left, the name is "user". Dot, underscore and
    // hyphen stay. The function only proposes a name and saves nothing, so "user" can come twice.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Info.Desk", "info.desk3"},
        {fifty, std::string(32, 'a') + "2"},
        {"  Max Müller!  ", "maxmller"},
        {"ÄÖÜ", "user"},
        {"", "user"},
        {"a_b-c.d", "a_b-c.d"},
    };
    for (const auto& [seed, expected] : cases) {
        EXPECT_EQ(ensure_unique_username(session, seed), expected) << seed;
    }
}

TEST_F(IdentityClaims, ANewIdentityGetsAnAccountFromItsClaims) {
    add_user("info.desk", "x");
    add_user("info.desk2", "x");
    // The e-mail is stored without its spaces and in small letters.
    auto result = sign_in({{"sub", "sub-1"},
                           {"preferred_username", "Info.Desk"},
                           {"email", " Info@Muster.CH "},
                           {"name", "Info Desk"}});
    EXPECT_EQ(result.outcome, IdentitySignIn::Outcome::created);
    EXPECT_EQ(result.user.username, "info.desk3");
    EXPECT_EQ(result.user.keycloak_sub, "sub-1");
    EXPECT_EQ(result.user.auth_provider, "keycloak");
    EXPECT_EQ(result.user.role, "admin");
    EXPECT_EQ(result.user.full_name, "Info Desk");
    EXPECT_EQ(result.user.email, "info@muster.ch");
    // An account made from claims must not open with an empty password at the password form.
    EXPECT_FALSE(verify_password("", result.user.password_hash));

    // The second sign-in finds the account by its subject alone.
    auto again = sign_in({{"sub", "sub-1"}, {"preferred_username", "other"}});
    EXPECT_EQ(again.outcome, IdentitySignIn::Outcome::signed_in);
    // The other preferred name in the second claims neither changes the account nor makes a new
    // one.
    EXPECT_EQ(again.user.id, result.user.id);
    // The two users added first and the one created; the repeated sign-in added none.
    EXPECT_EQ(users().size(), 3u);

    // Seeds: the e-mail's local part, then "user"; the name: given_name, then the seed.
    auto from_email =
        sign_in({{"sub", "sub-2"}, {"email", "Kontakt@Muster.ch"}, {"given_name", "Karin"}});
    // The part before the @ in small letters.
    EXPECT_EQ(from_email.user.username, "kontakt");
    EXPECT_EQ(from_email.user.full_name, "Karin");
    auto bare = sign_in({{"sub", "sub-3"}});
    EXPECT_EQ(bare.user.username, "user");
    EXPECT_EQ(bare.user.full_name, "user");
}

TEST_F(IdentityClaims, OnlyAVerifiedEmailLinksAnExistingAccount) {
    const RecordId local = add_user("anna", "x", true, "Anna@Muster.ch");
    // Only the JSON value true counts as verified: false, the text "true" and a missing claim do
    // not. The null entry marks the case in which the claim is left out.
    for (const json& unverified : {json(false), json("true"), json()}) {
        // The value is made part of the subject, so each case is a new identity; with one shared
        // subject the second case would find the account of the first.
        json claims = {{"sub", "sub-u" + unverified.dump()}, {"email", "anna@MUSTER.ch"}};
        if (!unverified.is_null()) claims["email_verified"] = unverified;
        auto result = sign_in(claims);
        EXPECT_EQ(result.outcome, IdentitySignIn::Outcome::created) << unverified;
        EXPECT_NE(result.user.id, local);
    }
    // By now the three accounts created above share this e-mail, yet the local one is chosen.
    // Capital letters make no difference to the match.
    auto linked = sign_in({{"sub", "sub-v"},
                           {"email", "anna@MUSTER.ch"},
                           {"email_verified", true},
                           {"name", "Neuer Name"}});
    EXPECT_EQ(linked.outcome, IdentitySignIn::Outcome::signed_in);
    EXPECT_EQ(linked.user.id, local);
    EXPECT_EQ(linked.user.keycloak_sub, "sub-v");
    EXPECT_EQ(linked.user.auth_provider, "keycloak");
    EXPECT_EQ(linked.user.full_name, "Anna Muster");  // a stored name stays
    // The stored spelling stays too; linking sets the subject and the provider.
    EXPECT_EQ(linked.user.email, "Anna@Muster.ch");

    // A subject once stored stays, even when a later identity shares the verified e-mail.
    auto other = sign_in({{"sub", "sub-w"}, {"email", "anna@muster.ch"}, {"email_verified", true}});
    // The new subject signs in to the same account through its verified e-mail, but does not
    // replace sub-v.
    EXPECT_EQ(other.user.id, local);
    EXPECT_EQ(other.user.keycloak_sub, "sub-v");
}

TEST_F(IdentityClaims, ADeactivatedAccountIsFoundButNotSignedIn) {
    const RecordId off = add_user("bruno", "x", /*active=*/false, "bruno@muster.ch");
    auto result =
        sign_in({{"sub", "sub-b"}, {"email", "bruno@muster.ch"}, {"email_verified", true}});
    // The verified e-mail finds the account, so the result names it and no second account is made
    // in its place.
    EXPECT_EQ(result.outcome, IdentitySignIn::Outcome::inactive);
    EXPECT_EQ(result.user.id, off);
    EXPECT_FALSE(users().front().keycloak_sub.has_value());  // nothing written
}

TEST_F(IdentityClaims, ClaimsWithoutASubjectOrNotAnObjectAreRefused) {
    struct Case {
        json claims;
        std::string message;
    };
    // The first two are not objects at all, the last two lack a usable subject; an empty one
    // counts as missing.
    for (const Case& c :
         {Case{json::array(), "Zelmo Auth konnte den Benutzer nicht lesen."},
          Case{json("text"), "Zelmo Auth konnte den Benutzer nicht lesen."},
          Case{json{{"email", "a@b.ch"}}, "Zelmo Auth hat keine Benutzer-ID geliefert."},
          Case{json{{"sub", ""}}, "Zelmo Auth hat keine Benutzer-ID geliefert."}}) {
        DbSession session = server.db();
        try {
            sign_in_identity(session, c.claims);
            // Reached only when nothing was thrown. Any other kind of exception is not caught here
            // and fails the test as well.
            ADD_FAILURE() << c.claims;
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // None of the refused claims may have left an account behind.
    EXPECT_TRUE(users().empty());
}

}  // namespace
}  // namespace zelmo::core::testing
