/*
 * Runs a small server with made-up routes and checks what the web frame does around the handlers:
 * health, robots and sitemap answers, the origin guard, the turning of exceptions into responses,
 * UTF-8 checks, static files and the Host check of desktop mode. Many requests are written as raw
 * bytes, because a client library would add or rewrite the very headers and paths under test. The
 * handlers answer with fixed, distinct results, so the status shows whether a request reached its
 * handler or was stopped before it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "app/core/web/http_error.h"
#include "support/frame_server.h"

namespace zelmo::core::testing {
namespace {

// Registers one route for each outcome the tests need. Both 401 routes drive the redirect to the
// login, /quotes/{quote_id} gives an error with its own header, and /boom throws something that is
// not an HttpError.
ApplicationOptions frame_options(const ResourceFolder& resources) {
    ApplicationOptions options;
    options.resource_dir = resources.path();
    options.route_registrars.push_back([](RouteTable& routes) {
        routes.add(
            15, {"GET", "/", "landing", [](RequestContext&) { return Response::text("landing"); }});
        // Answers 303, which the origin cases take as the sign that a POST got through the guard.
        routes.add(86, {"POST", "/quotes", "create_quote",
                        [](RequestContext&) { return Response::redirect("/quotes/1"); }});
        routes.add(88, {"GET", "/quotes", "quotes", [](RequestContext&) -> Response {
                            throw HttpError(401, "Bitte anmelden");
                        }});
        routes.add(18, {"GET", "/dashboard", "dashboard", [](RequestContext&) -> Response {
                            throw HttpError(401, "Bitte anmelden");
                        }});
        routes.add(90,
                   {"GET", "/quotes/{quote_id}", "quote_detail", [](RequestContext&) -> Response {
                        throw HttpError(404, "Offerte nicht gefunden", {{"X-Reason", "missing"}});
                    }});
        routes.add(200, {"GET", "/boom", "boom",
                         [](RequestContext&) -> Response { throw std::runtime_error("kaputt"); }});
        // Returns the decoded form field, or "-" when it is missing, so a test can see what text a
        // handler receives.
        routes.add(201, {"POST", "/echo", "echo", {[](RequestContext& ctx) {
                             return Response::text(ctx.request.form.get("name").value_or("-"));
                         }}});
    });
    return options;
}

class FrameTest : public ::testing::Test {
  protected:
    // Comes before the server because the server's initializer takes its options from this folder.
    ResourceFolder resources;
    // The base URL ends in a slash on purpose: robots.txt and the sitemap must still join it to
    // their paths with a single slash.
    FrameServer server{settings_from({{"PUBLIC_BASE_URL", "https://zavovez.example/"}}),
                       frame_options(resources)};
};

TEST_F(FrameTest, HealthAnswersOnBothPathsWithoutSessionOrOrigin) {
    auto client = server.client();
    for (const char* path : {"/health", "/health/"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"({"status":"ok","service":"zelmo_zavovez"})");
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        // A health probe must not start a session, so no cookie may be set.
        EXPECT_FALSE(res->has_header("Set-Cookie"));
    }
}

// The Host header has no port here, as a simple shell probe would send it, and the request must
// still be answered.
TEST_F(FrameTest, ShellHealthProbeIsHealthy) {
    auto answer =
        server.raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

TEST_F(FrameTest, RobotsText) {
    auto res = server.client().Get("/robots.txt");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Language"), "de-CH");
    EXPECT_EQ(
        res->body,
        "User-agent: *\nAllow: /\nDisallow: /auth/\nDisallow: /account/\nDisallow: /dashboard\n"
        "Disallow: /settings\nDisallow: /calculate\nDisallow: /quotes\nDisallow: /delivery-notes\n"
        "Disallow: /work-orders\nDisallow: /invoices\nDisallow: /customers\n"
        "Disallow: /document-presets\nDisallow: /search\nDisallow: /local-logout\n"
        "Disallow: /logout\nSitemap: https://zavovez.example/sitemap.xml\n");
}

TEST_F(FrameTest, Sitemap) {
    auto res = server.client().Get("/sitemap.xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Language"), "de-CH");
    // Builds one sitemap entry as text. The change date is the same for every entry, so just path,
    // frequency and priority are passed in.
    auto url = [](const std::string& path, const std::string& freq, const std::string& priority) {
        return "  <url>\n    <loc>https://zavovez.example" + path +
               "</loc>\n    <lastmod>2026-07-26</lastmod>\n"
               "    <changefreq>" +
               freq + "</changefreq>\n    <priority>" + priority + "</priority>\n  </url>\n";
    };
    EXPECT_EQ(res->body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n" +
                  url("/", "weekly", "1.0") + url("/agb", "yearly", "0.3") +
                  url("/datenschutz", "yearly", "0.3") + "</urlset>\n");
}

// One raw request and the status expected for it; a case without headers sends neither Origin nor
// Referer.
struct OriginCase {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>>
        headers;  // "{host}" stands for the server's host
    int status;
};

TEST_F(FrameTest, OriginGuard) {
    // With "Origin: null" the Referer decides. X-Forwarded-Proto may hold a list, and its first
    // entry counts: "https, http" makes https the expected scheme, so an http origin is refused.
    // For the unknown path a foreign origin gives 403 and the own one 404, which shows that the
    // guard comes before the route lookup. PUT and DELETE have no route on /quotes, yet get 403 as
    // well.
    const std::vector<OriginCase> cases = {
        {"post without origin or referer", "POST", "/quotes", {}, 403},
        {"get without origin or referer", "GET", "/", {}, 200},
        {"origin null, referer on same host",
         "POST",
         "/quotes",
         {{"Origin", "null"}, {"Referer", "http://{host}/calculate?x=1"}},
         303},
        {"matching origin", "POST", "/quotes", {{"Origin", "http://{host}"}}, 303},
        {"origin with another port", "POST", "/quotes", {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"origin with another scheme", "POST", "/quotes", {{"Origin", "https://{host}"}}, 403},
        {"forwarded https expects https",
         "POST",
         "/quotes",
         {{"X-Forwarded-Proto", "https, http"}, {"Origin", "https://{host}"}},
         303},
        {"forwarded https refuses http",
         "POST",
         "/quotes",
         {{"X-Forwarded-Proto", "https, http"}, {"Origin", "http://{host}"}},
         403},
        {"host letter case counts", "POST", "/quotes", {{"Origin", "http://LOCALHOST:1"}}, 403},
        {"foreign post to an unknown path",
         "POST",
         "/nirgends",
         {{"Origin", "http://evil.example"}},
         403},
        {"own post to an unknown path", "POST", "/nirgends", {{"Origin", "http://{host}"}}, 404},
        {"put is guarded too", "PUT", "/quotes", {}, 403},
        {"delete is guarded too", "DELETE", "/quotes", {}, 403},
    };
    for (const auto& c : cases) {
        std::string request = std::string(c.method) + " " + c.path +
                              " HTTP/1.1\r\nHost: " + server.host() +
                              "\r\nConnection: close\r\nContent-Length: 0\r\n";
        // Takes copies, because the placeholder is replaced in the value and the table itself is
        // const.
        for (auto [name, value] : c.headers) {
            // The host holds a port known only once the server runs, so it is filled in here; 6 is
            // the length of "{host}".
            if (auto at = value.find("{host}"); at != std::string::npos)
                value.replace(at, 6, server.host());
            request += name + ": " + value + "\r\n";
        }
        auto answer = server.raw(request + "\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
            << c.name << "\n"
            << answer;
        if (c.status == 403) {
            // The text follows the blank line directly and ends the answer, so it has to be the
            // whole body.
            EXPECT_TRUE(answer.ends_with("\r\n\r\nCSRF validation failed")) << c.name;
            EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos)
                << c.name;
        }
    }
}

// The guard compares the origin with the request's own host. Without a Host header there is
// nothing to compare with, so even the right origin is refused.
TEST_F(FrameTest, PostWithoutHostIsRefusedWhateverItsOrigin) {
    auto answer = server.raw("POST /quotes HTTP/1.1\r\nOrigin: http://" + server.host() +
                             "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
}

TEST_F(FrameTest, UnauthorizedRedirectsToLoginWithEncodedReturnPath) {
    // The return path is encoded as a whole, including percent signs already in it: "a%20b"
    // becomes "a%2520b", so decoding next once gives back the path as requested. The tilde needs
    // no encoding and stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/quotes?q=a%20b", "/login?next=%2Fquotes%3Fq%3Da%2520b"},
        {"/dashboard", "/login?next=%2Fdashboard"},
        {"/dashboard?page=2", "/login?next=%2Fdashboard%3Fpage%3D2"},
        {"/dashboard?a=1&b=%C3%A4~", "/login?next=%2Fdashboard%3Fa%3D1%26b%3D%25C3%25A4~"},
    };
    // Read off the wire: the test client would decode the Location header.
    for (const auto& [target, location] : cases) {
        auto answer = server.raw("GET " + target + " HTTP/1.1\r\nHost: " + server.host() +
                                 "\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 303 ")) << target;
        EXPECT_NE(answer.find("\r\nLocation: " + location + "\r\n"), std::string::npos)
            << target << "\n"
            << answer;
    }
}

// The number 7 matches the {quote_id} placeholder. Status, message and extra header of the thrown
// error must all arrive at the client.
TEST_F(FrameTest, HttpErrorAnswersItsStatusMessageAndHeaders) {
    auto res = server.client().Get("/quotes/7");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "Offerte nicht gefunden");
    EXPECT_EQ(res->get_header_value("X-Reason"), "missing");
}

TEST_F(FrameTest, UncaughtErrorIsAnsweredWith500) {
    auto res = server.client().Get("/boom");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Interner Serverfehler");
    // The exception's own text may hold internals, so the client gets a fixed message; the test
    // after this one looks for the text in the log.
    EXPECT_EQ(res->body.find("kaputt"), std::string::npos);
}

TEST_F(FrameTest, UncaughtErrorIsLoggedWithRouteTypeAndMessage) {
    std::ostringstream log;
    // The default logger is global to the process, so it is kept here and put back after the
    // request.
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    auto res = server.client().Get("/boom");
    // Restored before the assertions, since a failed ASSERT leaves the test at once and the sink
    // would then refer to a destroyed stream. The text is read right after the answer arrives, so
    // the server has to log before it responds.
    spdlog::set_default_logger(previous);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    const std::string text = log.str();
    EXPECT_NE(text.find("GET /boom (boom)"), std::string::npos) << text;
    EXPECT_NE(text.find("std::runtime_error: kaputt"), std::string::npos) << text;
}

// Broken UTF-8 anywhere a handler reads text is refused before any handler runs.
TEST_F(FrameTest, InvalidUtf8IsRefusedWith400) {
    auto client = server.client();
    // Without this header the guard would answer the posts with 403 and the check for 400 would
    // fail.
    const httplib::Headers origin = {{"Origin", server.origin()}};
    // Each entry breaks UTF-8 in another way: a byte that never occurs, a lead byte without its
    // continuation, a surrogate, an overlong form of the slash, a value above U+10FFFF, and a
    // sequence cut short.
    for (const char* bytes : {"%FF", "%C3%28", "%ED%A0%80", "%C0%AF", "%F4%90%80%80", "%E2%82"}) {
        SCOPED_TRACE(bytes);
        // The broken bytes go once into the value and once into the field name, since both are
        // text a handler can read.
        for (const std::string& body :
             {std::string("name=A") + bytes + "B", std::string("na") + bytes + "me=x"}) {
            auto res = client.Post("/echo", origin, body, "application/x-www-form-urlencoded");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 400);
            EXPECT_EQ(res->body, "Die Anfrage enthält ungültige Zeichen.");
        }
        // The handler of /quotes would end in a redirect and that of /quotes/{quote_id} in 404, so
        // a 400 proves that neither ran.
        auto query = client.Get(std::string("/quotes?q=") + bytes);
        ASSERT_TRUE(query);
        EXPECT_EQ(query->status, 400);
        auto path = client.Get(std::string("/quotes/") + bytes);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->status, 400);
    }
    // Well-formed text of every length passes.
    auto fine = client.Post("/echo", origin, "name=%C3%A4%E2%82%AC%F0%9F%98%80",
                            "application/x-www-form-urlencoded");
    EXPECT_EQ(fine->status, 200);
    EXPECT_EQ(fine->body, "ä€😀");
}

// Calls request_comes_from_elsewhere directly on hand-built requests, as no server is needed.
TEST(CrossSiteRequest, SecFetchSiteAndRefererDecide) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool elsewhere;
    };
    // Either header is enough to mark a request as foreign: same-origin in Sec-Fetch-Site does not
    // outweigh a foreign Referer. With neither header the request counts as the site's own. Scheme
    // and port of the Referer must match too, and "null" counts as foreign. " Same-Site " is
    // foreign in spite of its blanks and capitals, because a sibling host is not the same origin.
    const std::vector<Case> cases = {
        {{}, false},
        {{{"Sec-Fetch-Site", "same-origin"}}, false},
        {{{"Sec-Fetch-Site", "none"}}, false},
        {{{"Sec-Fetch-Site", "cross-site"}}, true},
        {{{"Sec-Fetch-Site", " Same-Site "}}, true},
        {{{"Referer", "http://127.0.0.1:8004/settings/about"}}, false},
        {{{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://127.0.0.1:8004/x"}}, false},
        {{{"Referer", "http://evil.example/page"}}, true},
        {{{"Referer", "http://127.0.0.1:9999/settings/about"}}, true},
        {{{"Referer", "https://127.0.0.1:8004/settings/about"}}, true},
        {{{"Referer", "null"}}, true},
        {{{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://evil.example/"}}, true},
    };
    for (const auto& c : cases) {
        Request request;
        request.method = "GET";
        request.scheme = "http";
        request.headers.emplace_back("Host", "127.0.0.1:8004");
        // Collects the headers for the failure message, as the cases have no names.
        std::string trace;
        for (const auto& [name, value] : c.headers) {
            request.headers.emplace_back(name, value);
            trace += name + ": " + value + "; ";
        }
        EXPECT_EQ(request_comes_from_elsewhere(request), c.elsewhere) << trace;
    }
}

// The frame alone offers no API description; /openapi.json exists in the full backend, whose tests
// read it there.
TEST_F(FrameTest, DocumentationPathsDoNotExist) {
    auto client = server.client();
    for (const char* path : {"/docs", "/redoc", "/openapi.json"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << path;
    }
}

TEST_F(FrameTest, StaticFiles) {
    auto client = server.client();
    auto css = client.Get("/static/css/app.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_NE(css->body.find(".main-nav"), std::string::npos);

    EXPECT_EQ(client.Get("/static/css/fehlt.css")->status, 404);
    EXPECT_EQ(client.Get("/static/")->status, 404);
    // The transport decodes %2e and %2f; no spelling leads out of the folder.
    std::filesystem::path secret = resources.path() / "secret.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // first request asks for it.
    std::ofstream(secret) << "geheim";
    for (const char* target :
         {"/static/../secret.txt", "/static/css/../../secret.txt", "/static/%2e%2e/secret.txt",
          "/static/css%2f..%2f..%2fsecret.txt", "/static/..%5csecret.txt"}) {
        // Sent as raw bytes, so that no client can tidy up the dots before they reach the server.
        auto answer =
            server.raw(std::string("GET ") + target + " HTTP/1.1\r\nHost: " + server.host() +
                       "\r\nConnection: close\r\n\r\n");
        // Both checks count: the file's content must not show up anywhere in the answer, and the
        // status must not be 200 either.
        EXPECT_EQ(answer.find("geheim"), std::string::npos) << target;
        EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << target;
    }
}

TEST(DesktopHostCheck, OnlyLoopbackHostsWithTheServersPort) {
    ResourceFolder resources;
    ApplicationOptions options;
    options.resource_dir = resources.path();
    FrameServer server(settings_from({{"ZELMO_MODE", "desktop"}}), std::move(options));
    // Read from the running server, since the accepted Host values have to name its actual port.
    const std::string port = std::to_string(server.port());
    // A loopback name passes with the right port or with none, while port 1 is refused.
    // "localhost.evil.example" begins with an accepted name and still gets 403, so comparing just
    // the start would not do. An empty host means that no Host header is sent.
    const std::vector<std::pair<std::string, int>> cases = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"127.0.0.1", 200},
        {"evil.example:" + port, 403},
        {"127.0.0.1:1", 403},
        {"localhost.evil.example", 403},
        {"", 403},
    };
    for (const auto& [host, status] : cases) {
        std::string request = "GET /health HTTP/1.1\r\n";
        if (!host.empty()) request += "Host: " + host + "\r\n";
        auto answer = server.raw(request + "Connection: close\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << host << "\n"
                                                                                    << answer;
    }
}

// The counterpart to the desktop check: without ZELMO_MODE, a Host that is not loopback gets its
// answer.
TEST(WebEditionHost, AnyHostIsServed) {
    ResourceFolder resources;
    ApplicationOptions options;
    options.resource_dir = resources.path();
    FrameServer server(settings_from({}), std::move(options));
    auto answer =
        server.raw("GET /health HTTP/1.1\r\nHost: zavovez.example\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

}  // namespace
}  // namespace zelmo::core::testing
