/*
 * Builds the robots and sitemap texts from the settings and binds them, with a fixed health
 * answer, to handler names. Both texts are made once at binding; each request then only wraps the
 * stored string in a Response.
 */
#include "app/core/web/frame_routes.h"

namespace zelmo::core {

std::string robots_text(const Settings& settings) {
    std::string text = "User-agent: *\nAllow: /\n";
    for (const char* path :
         {"/auth/", "/account/", "/dashboard", "/settings", "/calculate", "/quotes",
          "/delivery-notes", "/work-orders", "/invoices", "/customers", "/document-presets",
          "/search", "/local-logout", "/logout"}) {
        // Robots rules match by the start of the path: "/quotes" also covers "/quotes/5", while
        // "/auth/" covers only what lies below it.
        text += std::string("Disallow: ") + path + "\n";
    }
    text += "Sitemap: " + settings.public_base_url + "/sitemap.xml\n";
    return text;
}

std::string sitemap_text(const Settings& settings) {
    struct Page {
        const char* path;
        const char* changefreq;
        const char* priority;
    };
    static constexpr Page pages[] = {
        {"/", "weekly", "1.0"}, {"/agb", "yearly", "0.3"}, {"/datenschutz", "yearly", "0.3"}};
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
    for (const auto& page : pages) {
        text += "  <url>\n";
        // Each page path brings its own leading slash, so a base URL that ended in one would give
        // a double slash here.
        text += "    <loc>" + settings.public_base_url + page.path + "</loc>\n";
        text += "    <lastmod>" + std::string(SEO_LASTMOD) + "</lastmod>\n";
        text += std::string("    <changefreq>") + page.changefreq + "</changefreq>\n";
        text += std::string("    <priority>") + page.priority + "</priority>\n";
        text += "  </url>\n";
    }
    text += "</urlset>\n";
    return text;
}

namespace {

Response robots_txt(const std::string& robots) {
    Response response = Response::text(robots);
    response.set_header("Content-Language", "de-CH");
    return response;
}

Response sitemap_xml(const std::string& sitemap) {
    Response response = Response::text(sitemap);
    // Replaces the content type that Response::text chose, so the sitemap goes out as XML.
    response.content_type = "application/xml; charset=utf-8";
    response.set_header("Content-Language", "de-CH");
    return response;
}

// Ignores its context and asks no other subsystem, so it shows that requests are answered, not
// that the database can be reached.
Response health(RequestContext&) {
    return Response::json(R"({"status":"ok","service":"zelmo_zavovez"})");
}

}  // namespace

void bind_frame_routes(RouteBindings& bindings, const Settings& settings) {
    // The lambda owns its copy of the text and keeps no reference to settings; a base URL changed
    // after binding would not show up in the answer.
    bindings.bind("robots_txt", {[robots = robots_text(settings)](RequestContext&) {
                      return robots_txt(robots);
                  }});
    bindings.bind("sitemap_xml", {[sitemap = sitemap_text(settings)](RequestContext&) {
                      return sitemap_xml(sitemap);
                  }});
    bindings.bind("health", {health});
}

}  // namespace zelmo::core
