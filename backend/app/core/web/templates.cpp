#include "app/core/web/templates.h"

#include <fstream>
#include <kainjow/mustache.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "app/core/web/request_context.h"

namespace zelmo::core {

namespace mustache = kainjow::mustache;

namespace {

mustache::data to_data(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::object: {
            mustache::data object{mustache::data::type::object};
            for (const auto& [key, item] : value.items()) object.set(key, to_data(item));
            return object;
        }
        case nlohmann::ordered_json::value_t::array: {
            mustache::data list{mustache::data::type::list};
            for (const auto& item : value) list.push_back(to_data(item));
            return list;
        }
        case nlohmann::ordered_json::value_t::string:
            return mustache::data{value.get<std::string>()};
        case nlohmann::ordered_json::value_t::boolean:
            return mustache::data{value.get<bool>()};
        case nlohmann::ordered_json::value_t::null:
            return mustache::data{false};
        default:
            return mustache::data{value.dump()};
    }
}

// Reverses the escaping of the engine, so that a function sees the plain text.
std::string html_unescape(std::string_view text) {
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : entities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

struct NavigationRule {
    std::string_view prefix;
    std::string_view section;
};

constexpr NavigationRule NAVIGATION_RULES[] = {
    {"/settings/products", "products"}, {"/products", "products"},
    {"/settings/history", "history"},   {"/settings", "settings"},
    {"/descriptions", "descriptions"},  {"/categories", "categories"},
    {"/document-presets", "templates"}, {"/delivery-notes", "delivery_notes"},
    {"/work-orders", "work_orders"},    {"/customers", "customers"},
    {"/calculate", "calculate"},        {"/quotes", "quotes"},
    {"/invoices", "invoices"},          {"/search", "search"},
    {"/dashboard", "dashboard"},
};

struct NavigationEntry {
    std::string_view section;
    std::string_view label;
    std::string_view href;
};

// The entries of the main navigation, in the order shown.
constexpr NavigationEntry NAVIGATION[] = {
    {"dashboard", "Übersicht", "/dashboard"},
    {"calculate", "Kalkulation", "/calculate"},
    {"quotes", "Offerten", "/quotes"},
    {"work_orders", "Zavovez", "/work-orders"},
    {"delivery_notes", "Lieferscheine", "/delivery-notes"},
    {"invoices", "Rechnungen", "/invoices"},
    {"customers", "Kunden", "/customers"},
    {"products", "Artikel", "/products"},
    {"categories", "Kategorien", "/categories"},
    {"descriptions", "Beschreibungen", "/descriptions"},
    {"templates", "Vorlagen", "/document-presets"},
    {"settings", "Einstellungen", "/settings"},
    {"history", "Verlauf", "/settings/history"},
    {"search", "Suche", "/search"},
};

}  // namespace

std::string navigation_section(std::string_view path) {
    if (path.empty()) path = "/";
    for (const auto& rule : NAVIGATION_RULES) {
        if (path.starts_with(rule.prefix) &&
            (path.size() == rule.prefix.size() || path[rule.prefix.size()] == '/')) {
            return std::string(rule.section);
        }
    }
    return {};
}

struct TemplateEngine::Impl {
    std::map<std::string, std::string, std::less<>> sources;
    mustache::data globals{mustache::data::type::object};

    const std::string& source(std::string_view name) const {
        auto it = sources.find(name);
        if (it == sources.end())
            throw std::runtime_error("Template not found: " + std::string(name));
        return it->second;
    }

    std::string render(const std::string& text, const nlohmann::ordered_json& view,
                       const std::string* content) const {
        mustache::data data = globals;
        for (const auto& [name, body] : sources) {
            auto dot = name.rfind(".html");
            const std::string* text_ptr = &body;
            data.set(name.substr(0, dot), mustache::partial{[text_ptr] { return *text_ptr; }});
        }
        if (content != nullptr)
            data.set("content", mustache::partial{[content] { return *content; }});
        if (view.is_object()) {
            for (const auto& [key, item] : view.items()) data.set(key, to_data(item));
        }
        mustache::mustache tmpl{text};
        if (!tmpl.is_valid()) throw std::runtime_error("Template error: " + tmpl.error_message());
        std::string out = tmpl.render(data);
        if (!tmpl.is_valid()) throw std::runtime_error("Template error: " + tmpl.error_message());
        return out;
    }
};

TemplateEngine::TemplateEngine(std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
    // Templates sit in sub-folders by area but are named by their file name alone.
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!impl_->sources.emplace(entry.path().filename().string(), text.str()).second)
            throw std::runtime_error("Template name used twice: " +
                                     entry.path().filename().string());
    }
}

TemplateEngine::~TemplateEngine() = default;

void TemplateEngine::add_global(const std::string& name, const nlohmann::ordered_json& value) {
    impl_->globals.set(name, to_data(value));
}

void TemplateEngine::add_function(const std::string& name, TextFunction function) {
    impl_->globals.set(name, mustache::lambda2{[function](const std::string& text,
                                                          const mustache::renderer& render) {
                           return html_escape(function(html_unescape(render(text))));
                       }});
}

bool TemplateEngine::has_template(std::string_view name) const {
    return impl_->sources.contains(name);
}

std::string TemplateEngine::render(std::string_view name,
                                   const nlohmann::ordered_json& view) const {
    return impl_->render(impl_->source(name), view, nullptr);
}

std::string TemplateEngine::render_in_layout(std::string_view name,
                                             const nlohmann::ordered_json& view) const {
    const std::string& content = impl_->source(name);
    return impl_->render(impl_->source("base.html"), view, &content);
}

Response page_response(const RequestContext& ctx, std::string_view name,
                       const nlohmann::ordered_json& view, const PageOptions& options) {
    nlohmann::ordered_json page = nlohmann::ordered_json::object();
    std::string section = navigation_section(ctx.request.path);
    page["request"] = {{"method", ctx.request.method},
                       {"path", ctx.request.path},
                       {"query", ctx.request.raw_query}};
    page["navigation_section"] = section;
    auto& navigation = page["navigation"] = nlohmann::ordered_json::array();
    for (const auto& entry : NAVIGATION) {
        navigation.push_back({{"section", entry.section},
                              {"label", entry.label},
                              {"href", entry.href},
                              {"is_current", entry.section == section}});
    }
    if (view.is_object()) {
        for (const auto& [key, item] : view.items()) page[key] = item;
    }
    std::string html = options.layout ? ctx.templates.render_in_layout(name, page)
                                      : ctx.templates.render(name, page);
    Response response = Response::html(std::move(html), options.status);
    for (const auto& [header, value] : options.headers) response.set_header(header, value);
    return response;
}

}  // namespace zelmo::core
