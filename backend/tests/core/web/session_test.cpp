/*
 * Follows the session through its cookie: what a handler stores in the session must come back with
 * the next request, and nothing else may be accepted in its place. Four small routes show, fill
 * and empty the session, the last of them also by way of an exception. The tests take the value
 * out of a Set-Cookie header and send it back by hand, whole or altered, so the server's reading
 * and writing are checked separately. The last test builds its own servers, because the cookie's
 * attributes depend on the settings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/web/http_error.h"
#include "support/frame_server.h"

namespace zelmo::core::testing {
namespace {

ApplicationOptions session_options(const ResourceFolder& resources) {
    ApplicationOptions options;
    options.resource_dir = resources.path();
    options.route_registrars.push_back([](RouteTable& routes) {
        // Prints the session as JSON, so "{}" tells a test that the server saw no session at all.
        routes.add(1000, {"GET", "/session", "show_session", [](RequestContext& ctx) {
                              return Response::json(ctx.session.data().dump());
                          }});
        routes.add(1001, {"GET", "/session/sign-in", "sign_in", [](RequestContext& ctx) {
                              // Changing the data is all a handler does; the frame then writes the
                              // cookie to the response.
                              ctx.session.data()["user_id"] = 7;
                              return Response::text("ok");
                          }});
        routes.add(1002, {"GET", "/session/sign-out", "sign_out", [](RequestContext& ctx) {
                              ctx.session.clear();
                              return Response::text("ok");
                          }});
        // Empties the session and then throws, so the removal has to reach the response even
        // though the handler never returns one. The return type is spelled out because the lambda
        // has no return statement to deduce it from.
        routes.add(1003, {"GET", "/session/refuse", "refuse", [](RequestContext& ctx) -> Response {
                              ctx.session.clear();
                              throw HttpError(401, "Bitte anmelden");
                          }});
    });
    return options;
}

// Cuts the value out of "name=value; Path=/; ...", from behind the first "=" up to the first ";".
// Without the header the result is empty, as npos + 1 wraps round to 0.
std::string cookie_of(const httplib::Result& res) {
    auto header = res->get_header_value("Set-Cookie");
    auto start = header.find('=') + 1;
    return header.substr(start, header.find(';') - start);
}

class SessionTest : public ::testing::Test {
  protected:
    ResourceFolder resources;
    FrameServer server{settings_from({}), session_options(resources)};

    // Uses a new client for each call, so the session seen is the one in the given value. The
    // cookie name has to match the one the default settings produce.
    std::string session_with_cookie(const std::string& value) {
        auto res = server.client().Get("/session", {{"Cookie", "zavovez_session=" + value}});
        return res->body;
    }
};

// Reading an empty session must not set a cookie; the first one appears once a handler has stored
// something.
TEST_F(SessionTest, SignedCookieCarriesTheSession) {
    auto client = server.client();
    auto none = client.Get("/session");
    EXPECT_EQ(none->body, "{}");
    EXPECT_FALSE(none->has_header("Set-Cookie"));

    auto signed_in = client.Get("/session/sign-in");
    auto header = signed_in->get_header_value("Set-Cookie");
    EXPECT_TRUE(header.starts_with("zavovez_session=")) << header;
    EXPECT_NE(header.find("; Path=/"), std::string::npos);
    EXPECT_NE(header.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(header.find("; SameSite=lax"), std::string::npos);
    EXPECT_EQ(header.find("Secure"), std::string::npos);  // development web edition

    auto value = cookie_of(signed_in);
    EXPECT_EQ(session_with_cookie(value), R"({"user_id":7})");
}

TEST_F(SessionTest, AlteredCookiesAreIgnored) {
    auto value = cookie_of(server.client().Get("/session/sign-in"));
    auto first_dot = value.find('.');
    // The payload is readable but any change breaks the signature.
    std::string forged_payload = "eyJ1c2VyX2lkIjo4fQ";  // {"user_id":8}
    // The value is split at its first and last dot into payload, middle part and signature. Each
    // of the first three entries replaces one part and keeps the others genuine; the rest are
    // overlong, empty or of the wrong shape.
    std::vector<std::string> forged = {
        forged_payload + value.substr(first_dot),
        value.substr(0, value.rfind('.') + 1) + "AAAA",
        value.substr(0, first_dot + 1) + "9999999999" + value.substr(value.rfind('.')),
        value + "x",
        "",
        "kein.cookie",
    };
    // A signature of the right length whose last characters alone differ.
    const std::string signature = value.substr(value.rfind('.') + 1);
    for (std::size_t changed : {std::size_t(1), std::size_t(2)}) {
        std::string tail = signature.substr(signature.size() - changed);
        // Swapping "A" for "B" and everything else for "A" guarantees that each changed character
        // really differs, whatever the signature was.
        for (char& c : tail) c = c == 'A' ? 'B' : 'A';
        forged.push_back(value.substr(0, value.size() - changed) + tail);
    }
    for (const auto& cookie : forged) EXPECT_EQ(session_with_cookie(cookie), "{}") << cookie;
}

// Max-Age=0 tells the browser to drop the cookie. Leaving the header out would not be enough,
// since the browser would go on sending the old value.
TEST_F(SessionTest, EmptiedSessionRemovesTheCookieAlsoOnTheRedirect) {
    auto value = cookie_of(server.client().Get("/session/sign-in"));
    for (const char* path : {"/session/sign-out", "/session/refuse"}) {
        auto res = server.client().Get(path, {{"Cookie", "zavovez_session=" + value}});
        auto header = res->get_header_value("Set-Cookie");
        EXPECT_TRUE(header.starts_with("zavovez_session=")) << path;
        EXPECT_NE(header.find("Max-Age=0"), std::string::npos) << path;
    }
}

// The post carries a genuine session but no Origin header. It is refused with 403, and that
// refusal must not renew or remove the cookie.
TEST_F(SessionTest, RefusedOriginSetsNoCookie) {
    auto value = cookie_of(server.client().Get("/session/sign-in"));
    auto res = server.client().Post("/session", {{"Cookie", "zavovez_session=" + value}}, "",
                                    "text/plain");
    EXPECT_EQ(res->status, 403);
    EXPECT_FALSE(res->has_header("Set-Cookie"));
}

// Each of the three settings is enough by itself to add Secure. They also show that spaces and
// case around "Production" and "TRUE" do not matter, and that the cookie's name follows its
// setting.
TEST(SessionCookieAttributes, SecureInProductionAndDesktopAndWhenAsked) {
    for (auto settings :
         {settings_from({{"ZELMO_MODE", "desktop"}}),
          settings_from({{"ENV", " Production "}, {"SECRET_KEY", "x"}}),
          settings_from({{"SESSION_HTTPS_ONLY", "TRUE"}, {"SESSION_COOKIE_NAME", "sitzung"}})}) {
        ResourceFolder resources;
        FrameServer server(settings, session_options(resources));
        auto res = server.client().Get("/session/sign-in");
        auto header = res->get_header_value("Set-Cookie");
        EXPECT_NE(header.find("; Secure"), std::string::npos) << header;
        EXPECT_TRUE(header.starts_with(settings.session_cookie_name + "=")) << header;
    }
}

}  // namespace
}  // namespace zelmo::core::testing
