/*
 * Tests page_response through a running server, and the checks build_application makes before
 * there is one. page_options points the application at a folder of small test templates and
 * registers a template function and three routes that render them. The page tests fetch these
 * routes over HTTP and look into the answer. The assembly tests start no server: they give
 * build_application unusable settings or options and expect an exception.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/web/templates.h"
#include "support/frame_server.h"

namespace zelmo::core::testing {
namespace {

// The first template brings together escaped text, a function, the navigation section and the
// pagination partial. The second uses nothing but values its handler does not pass, so what it
// shows must come from page_response or the engine.
const std::map<std::string, std::string> TEST_TEMPLATES = {
    {"probe.html",
     "<h1>{{title}}</h1><p id=\"user\">{{customer}}</p>"
     "<p id=\"money\">{{#format_money}}{{amount}}{{/format_money}}</p>"
     "<p id=\"section\">{{navigation_section}}</p>{{> _pagination}}"},
    {"standalone.html",
     "<p>{{site_name}}|{{request.path}}|{{#desktop_mode}}desktop{{/desktop_mode}}</p>"},
};

ApplicationOptions page_options(const ResourceFolder& resources) {
    ApplicationOptions options;
    options.resource_dir = resources.path();
    // The function returns plain text and does no escaping of its own; "1'250.50 <b>" goes in
    // unescaped and the engine escapes the result.
    options.template_setup.push_back([](TemplateEngine& templates) {
        templates.add_function("format_money",
                               [](std::string_view text) { return "CHF " + std::string(text); });
    });
    options.route_registrars.push_back([](RouteTable& routes) {
        routes.add(88,
                   {"GET", "/quotes", "quotes", [](RequestContext& ctx) {
                        // navigation_section is not set here, yet the test expects "quotes" in the
                        // page, so it has to be supplied outside the handler.
                        nlohmann::ordered_json view = {
                            {"page_title", "Offerten"},
                            {"title", "Offerten"},
                            {"customer", "<script>alert('x')</script> & Co"},
                            {"amount", "1'250.50 <b>"},
                            {"pagination",
                             {{"current_page", 2},
                              {"total_pages", 3},
                              {"total_items", 250},
                              {"from_item", 101},
                              {"to_item", 200},
                              {"previous_url", "/quotes?page=1"},
                              {"next_url", "/quotes?page=3"},
                              {"links",
                               {{{"page", 1}, {"url", "/quotes?page=1"}, {"is_current", false}},
                                {{"ellipsis", true}},
                                {{"page", 2}, {"url", "/quotes?page=2"}, {"is_current", true}}}},
                              {"has_previous", true},
                              {"has_next", true}}},
                        };
                        return page_response(ctx, "probe.html", view,
                                             {.headers = {{"X-Robots-Tag", "noindex, follow"}}});
                    }});
        // The status differs from the usual 200 and the layout is switched off, so the test can
        // tell that both options are followed.
        routes.add(300, {"GET", "/standalone", "standalone", [](RequestContext& ctx) {
                             return page_response(ctx, "standalone.html",
                                                  nlohmann::ordered_json::object(),
                                                  {.status = 202, .layout = false});
                         }});
        // No test template has this name. The route can still be registered and the server
        // started; the failure comes with the request.
        routes.add(301, {"GET", "/missing", "missing", [](RequestContext& ctx) {
                             return page_response(ctx, "fehlt.html",
                                                  nlohmann::ordered_json::object());
                         }});
    });
    return options;
}

TEST(PageAnswer, RendersTheBodyInsideTheFrame) {
    ResourceFolder resources(TEST_TEMPLATES);
    FrameServer server(settings_from({}), page_options(resources));
    auto res = server.client().Get("/quotes");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Robots-Tag"), "noindex, follow");
    const auto& html = res->body;
    EXPECT_NE(html.find("<title>Offerten – Zelmo Zavovez</title>"), std::string::npos);
    EXPECT_NE(html.find("ZELMO</span> <span class=\"brand__product\">Zavovez"), std::string::npos);
    EXPECT_NE(html.find("<h1>Offerten</h1>"), std::string::npos);
    // User text is escaped; the function sees the plain text and its result is escaped again.
    EXPECT_NE(html.find("&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt; &amp; Co"),
              std::string::npos);
    // Searches the whole page, frame included, so the frame itself must not hold a bare script tag
    // either.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("<p id=\"money\">CHF 1&apos;250.50 &lt;b&gt;</p>"), std::string::npos);
    EXPECT_NE(html.find("<p id=\"section\">quotes</p>"), std::string::npos);
    EXPECT_NE(html.find("href=\"/quotes\" class=\"is-current\" aria-current=\"page\">Offerten</a>"),
              std::string::npos);
    // The range and the total come from from_item, to_item and total_items in the view, not from
    // counting rows.
    EXPECT_NE(html.find("101–200 von 250"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"/quotes?page=3\" rel=\"next\">"), std::string::npos);
    EXPECT_NE(html.find("pagination__gap"), std::string::npos);
}

TEST(PageAnswer, StandalonePageWithGlobalsAndStatus) {
    ResourceFolder resources(TEST_TEMPLATES);
    FrameServer server(settings_from({{"ZELMO_MODE", "desktop"}}), page_options(resources));
    auto res = server.client().Get("/standalone");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
    // Compares the entire body, so any frame around the template would fail here. "desktop"
    // appears because of ZELMO_MODE in the settings.
    EXPECT_EQ(res->body, "<p>Zelmo Zavovez|/standalone|desktop</p>");
}

TEST(PageAnswer, MissingTemplateFailsOnlyItsPage) {
    ResourceFolder resources(TEST_TEMPLATES);
    FrameServer server(settings_from({}), page_options(resources));
    EXPECT_EQ(server.client().Get("/missing")->status, 500);
    // Asked of the same server after the 500, which shows that the failed page leaves the others
    // working.
    EXPECT_EQ(server.client().Get("/quotes")->status, 200);
}

TEST(Assembly, StaticFolderMustExist) {
    ResourceFolder resources;
    std::filesystem::remove_all(resources.path() / "static");
    ApplicationOptions options;
    // Set so that the missing folder is the reason for the exception. An empty secret raises
    // invalid_argument, which is a logic_error and would not pass as the runtime_error expected
    // below.
    options.session_secret = "s";
    options.resource_dir = resources.path();
    EXPECT_THROW(build_application(settings_from({}), std::move(options)), std::runtime_error);
}

TEST(Assembly, RefusesTheStartUpAdministratorInProduction) {
    ApplicationOptions options;
    options.session_secret = "s";
    // A try block instead of EXPECT_THROW, because the text of the message is checked too.
    // settings_from runs inside it, so a SettingsError from there would be caught as well.
    try {
        build_application(settings_from({{"ENV", "production"}, {"ALLOW_BOOTSTRAP_ADMIN", "true"}}),
                          std::move(options));
        FAIL() << "no refusal";
    } catch (const SettingsError& error) {
        EXPECT_STREQ(error.what(), "ALLOW_BOOTSTRAP_ADMIN must be false in production");
    }
}

TEST(Assembly, RefusesAnEmptySessionSecret) {
    // session_secret is left as it is by default, which must be refused and not replaced by some
    // fallback.
    ApplicationOptions options;
    EXPECT_THROW(build_application(settings_from({}), std::move(options)), std::invalid_argument);
}

}  // namespace
}  // namespace zelmo::core::testing
