/*
 * Checks how a thrown HttpError reaches different clients, where the back link of the error page
 * may lead, and how sign-in limits are read from settings. The first test posts to a route that
 * always fails and varies Accept and Referer: the former decides between HTML page and plain text,
 * the latter the link. The back target is then tested directly on a hand-built Request, without a
 * server. The settings test needs no server either.
 */
#include <gtest/gtest.h>

#include "app/core/web/http_error.h"
#include "support/frame_server.h"
#include "support/settings_from.h"

namespace zelmo::core::testing {
namespace {

constexpr const char* BROWSER_ACCEPT =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8";

// Builds a server setup whose one added route always throws. The message contains markup and the
// error carries an extra header, so the test can follow both through the page and the plain text
// answer.
ApplicationOptions failing_form_options(const ResourceFolder& resources) {
    ApplicationOptions options;
    options.resource_dir = resources.path();
    options.route_registrars.push_back([](RouteTable& routes) {
        routes.add(1000,
                   {"POST", "/test/payments", "overpay", [](RequestContext&) -> Response {
                        throw HttpError(400, "Betrag <b>zu hoch</b>.", {{"Retry-After", "7"}});
                    }});
    });
    return options;
}

TEST(ErrorPage, ABrowserGetsTheMessageInThePageFrameOtherClientsThePlainText) {
    ResourceFolder resources;
    FrameServer server(settings_from({}), failing_form_options(resources));
    struct Case {
        // An empty accept or referer means that the test adds no such header. The back value is
        // compared only where page is true.
        std::string title, accept, referer;
        bool page;
        std::string back;
    };
    const std::string own = server.origin();
    const std::vector<Case> cases = {
        {"browser from the form", BROWSER_ACCEPT, own + "/invoices/1?tab=zahlungen#x", true,
         "/invoices/1?tab=zahlungen"},
        {"browser, foreign referer", BROWSER_ACCEPT, "https://evil.example/invoices/1", true,
         "/dashboard"},
        {"browser, referer of another port", BROWSER_ACCEPT, "http://127.0.0.1:1/invoices/1", true,
         "/dashboard"},
        {"browser without referer", "text/html", "", true, "/dashboard"},
        {"any type", "*/*", own + "/invoices/1", false, ""},
        {"no Accept", "", own + "/invoices/1", false, ""},
        {"plain text first", "text/plain, text/html;q=0.5", own + "/invoices/1", false, ""},
        {"HTML refused", "text/html;q=0, */*", own + "/invoices/1", false, ""},
        {"JSON", "application/json", own + "/invoices/1", false, ""},
    };
    for (const auto& c : cases) {
        // The server's own Origin goes with every request; a POST without a matching one would be
        // refused with 403 before the handler could throw.
        httplib::Headers headers = {{"Origin", own}};
        if (!c.accept.empty()) headers.emplace("Accept", c.accept);
        if (!c.referer.empty()) headers.emplace("Referer", c.referer);
        auto res = server.client().Post("/test/payments", headers, "betrag=900",
                                        "application/x-www-form-urlencoded");
        ASSERT_TRUE(res) << c.title;
        EXPECT_EQ(res->status, 400) << c.title;
        EXPECT_EQ(res->get_header_value("Retry-After"), "7") << c.title;
        if (!c.page) {
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8")
                << c.title;
            // Plain text carries the message unescaped, since a text/plain body is not read as
            // markup.
            EXPECT_EQ(res->body, "Betrag <b>zu hoch</b>.") << c.title;
            continue;
        }
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.title;
        EXPECT_NE(res->body.find("class=\"site-header\""), std::string::npos) << c.title;
        // In the page the same message must appear escaped, and the check after this one makes
        // sure that the raw tag is not there as well.
        EXPECT_NE(res->body.find("Betrag &lt;b&gt;zu hoch&lt;/b&gt;."), std::string::npos)
            << c.title;
        EXPECT_EQ(res->body.find("<b>zu hoch"), std::string::npos) << c.title;
        EXPECT_NE(res->body.find("href=\"" + c.back + "\""), std::string::npos) << c.title << "\n"
                                                                                << res->body;
    }
}

TEST(ErrorPage, TheBackTargetIsOnlyEverAPathOfThisSite) {
    struct Case {
        std::string referer, back;
    };
    // A Referer without a path gives the default. "//evil.example/x" is refused because a browser
    // reads a leading double slash as another host, and the backslash because browsers may treat
    // it as a slash. The https entry shows that a different scheme counts as a different site,
    // even with equal host and port.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8004/quotes/3", "/quotes/3"},
        {"http://127.0.0.1:8004", "/dashboard"},
        {"http://127.0.0.1:8004//evil.example/x", "/dashboard"},
        {"http://127.0.0.1:8004/a\\b", "/dashboard"},
        {"https://127.0.0.1:8004/quotes/3", "/dashboard"},
        {"javascript:alert(1)", "/dashboard"},
    };
    for (const auto& c : cases) {
        Request request;
        request.headers = {{"Host", "127.0.0.1:8004"}, {"Referer", c.referer}};
        EXPECT_EQ(error_page_back_target(request), c.back) << c.referer;
    }
}

TEST(ReadSettings, SignInLimitsAreWholeNumbersOfAtLeastOne) {
    const Settings defaults = settings_from({});
    EXPECT_EQ(defaults.login_name_attempt_limit, 5);
    EXPECT_EQ(defaults.login_address_attempt_limit, 20);
    EXPECT_EQ(defaults.login_attempt_window_seconds, 900);
    EXPECT_EQ(defaults.login_wait_seconds, 1);
    EXPECT_EQ(defaults.login_wait_max_seconds, 900);
    EXPECT_TRUE(defaults.trusted_proxies.empty());
    // Blanks around a number are ignored, and the trailing comma in the proxy list adds no empty
    // entry.
    const Settings set = settings_from(
        {{"LOGIN_NAME_ATTEMPT_LIMIT", " 3 "}, {"TRUSTED_PROXIES", "127.0.0.1, ::1,"}});
    EXPECT_EQ(set.login_name_attempt_limit, 3);
    EXPECT_EQ(set.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
    // A variable that is set but empty is an error, unlike an absent one, which gives the default
    // of 1. "5s" shows that digits followed by other text are refused rather than cut off.
    for (const char* bad : {"0", "-1", "fünf", "", "5s"}) {
        EXPECT_THROW(settings_from({{"LOGIN_WAIT_SECONDS", bad}}), SettingsError) << bad;
    }
}

}  // namespace
}  // namespace zelmo::core::testing
