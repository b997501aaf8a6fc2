/*
 * Serves the terms and the privacy page from one shared template, legal.html, with the kind
 * choosing between them.
 */
#include <nlohmann/json.hpp>

#include "app/core/general/general_pages.h"
#include "app/core/general/page_views.h"
#include "app/core/web/templates.h"

namespace zelmo::core {

namespace {

constexpr std::string_view TERMS_DESCRIPTION =
    "AGB für Zelmo Zavovez: Nutzung, Beta, Verantwortung und rechtliche Hinweise für Offerten, "
    "Aufträge, Rechnungen und Lieferscheine.";
constexpr std::string_view PRIVACY_DESCRIPTION =
    "Datenschutz bei Zelmo Zavovez: Informationen zu Kunden, Artikeln, Parametern, Dokumenten, "
    "Exporten, Cookies und Kontodaten.";

// `kind` has to be "agb" or "privacy" exactly: another text leaves both is_terms and is_privacy
// false. `path` is appended to the public base URL as it stands, so it brings its own leading
// slash, as "/agb" does, and must be the address the page is served under for the canonical URL to
// be right.
Response legal_page(RequestContext& ctx, std::string_view title, std::string_view kind,
                    std::string_view path, std::string_view description) {
    nlohmann::ordered_json view = {
        {"page_title", title},
        {"title", title},
        {"kind", kind},
        {"is_terms", kind == "agb"},
        {"is_privacy", kind == "privacy"},
        {"canonical_url", ctx.settings.public_base_url + std::string(path)},
        {"meta_description", description}};
    return page_response(ctx, "legal.html", view, {.headers = SEO_INDEX_HEADERS});
}

Response terms(RequestContext& ctx) {
    return legal_page(ctx, "AGB", "agb", "/agb", TERMS_DESCRIPTION);
}

Response privacy(RequestContext& ctx) {
    return legal_page(ctx, "Datenschutz", "privacy", "/datenschutz", PRIVACY_DESCRIPTION);
}

}  // namespace

void bind_legal_routes(RouteBindings& bindings) {
    bindings.bind("terms", {terms});
    bindings.bind("privacy", {privacy});
}

}  // namespace zelmo::core
