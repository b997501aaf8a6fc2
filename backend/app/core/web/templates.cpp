/*
 * Loads Mustache templates from a folder once and renders them into HTML pages. At construction
 * the partials are written into each text, and the result is compiled alone and, if base.html
 * exists, inside that layout. A render turns its JSON layers into engine data, stacks them over
 * the globals and runs a pooled copy of the compiled template. page_response() supplies the lower
 * layer, with the request and the menus, and lays the handler's view over it. The globals have no
 * lock, so add_global() and add_function() must be finished before other threads render.
 */
#include "app/core/web/templates.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <kainjow/mustache.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/core/values/text/html_escape.h"
#include "app/core/web/request_context.h"

namespace zelmo::core {

namespace mustache = kainjow::mustache;

namespace {

// Fills `out` in place: the engine's set and push_back copy what they are given, so a
// tree built bottom-up was copied once per level. Each child is added empty and then
// filled where it lies (an object's entries and a filled list's elements stay put).
void fill_data(const nlohmann::ordered_json& value, mustache::data& out) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::object: {
            out = mustache::data{mustache::data::type::object};
            for (const auto& [key, item] : value.items()) {
                out.set(key, mustache::data{false});
                // The engine gives only const access to its entries; `out` itself is not const, so
                // the entry may be written through the cast.
                fill_data(item, const_cast<mustache::data&>(*out.get(key)));
            }
            return;
        }
        case nlohmann::ordered_json::value_t::array: {
            out = mustache::data{mustache::data::type::list};
            // The engine's data has no noexcept move: a growing list would copy every
            // element it holds, with all below it, at each reallocation.
            const_cast<mustache::basic_list<std::string>&>(out.list_value()).reserve(value.size());
            for (const auto& item : value) {
                out.push_back(mustache::data{false});
                fill_data(item, const_cast<mustache::data&>(out.list_value().back()));
            }
            return;
        }
        case nlohmann::ordered_json::value_t::string:
            out = mustache::data{value.get_ref<const std::string&>()};
            return;
        case nlohmann::ordered_json::value_t::boolean:
            out = mustache::data{value.get<bool>()};
            return;
        case nlohmann::ordered_json::value_t::null:
            // Null acts as false: a section over it is skipped and an inverted section is shown.
            // The key still exists, so it hides a key of the same name in a lower layer.
            out = mustache::data{false};
            return;
        default:
            // Numbers become their JSON text, 1.5 giving "1.5". Zero therefore becomes the text
            // "0", which is not false to the engine: a section over it is rendered.
            out = mustache::data{value.dump()};
            return;
    }
}

mustache::data to_data(const nlohmann::ordered_json& value) {
    mustache::data out;
    fill_data(value, out);
    return out;
}

// Reverses the escaping of the engine, so that a function sees the plain text.
std::string html_unescape(std::string_view text) {
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    // One pass, never going back over its own output: "&amp;lt;" becomes "&lt;" and not "<". An
    // ampersand that starts none of the listed entities is kept as it is.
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

struct NavigationRule {
    std::string_view prefix;
    std::string_view section;
};

// The order matters, since navigation_section() takes the first match: "/settings/history" has to
// stand before "/settings", or the history page would count as a settings page.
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

// The section must be spelled as in NAVIGATION_RULES, because page_response() marks the current
// entry by comparing the two names.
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

// The settings menu, shown on every page of the settings sections, so that each settings
// page is one click from any other. `desktop_only` pages exist only in the desktop edition.
struct SettingsEntry {
    std::string_view label;
    std::string_view href;
    bool desktop_only = false;
};

constexpr SettingsEntry SETTINGS_NAVIGATION[] = {
    {"Parameter", "/settings"},
    {"Artikel", "/products"},
    {"Kategorien", "/categories"},
    {"Beschreibungen", "/descriptions"},
    {"Subparameter", "/settings/subparameters"},
    {"PDF-Einstellungen", "/settings/pdf"},
    {"Textvorlagen", "/settings/pdf#text-templates"},
    {"Dokumentvorlagen", "/document-presets"},
    {"Verlauf", "/settings/history"},
    {"Backups", "/settings/backups"},
    {"Über ZELMO Zavovez", "/settings/about", true},
};

// Wider than the paths below /settings: the settings menu also links to pages such as /customers'
// neighbours /products and /categories, and these must show it too.
constexpr std::string_view SETTINGS_SECTIONS[] = {"settings",     "products",  "categories",
                                                  "descriptions", "templates", "history"};

// Matches whole segments: "/products" and "/products/5" are below "/products", "/products-old" is
// not. The size test comes first so that the index stays inside the path. A prefix must not end in
// a slash.
bool path_is_below(std::string_view path, std::string_view prefix) {
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The entry of the page shown: the longest matching path; the parameter list stands for
// the rest of /settings. Entries with a fragment only point into another entry's page.
std::string_view current_settings_entry(std::string_view path) {
    std::string_view best;
    for (const auto& entry : SETTINGS_NAVIGATION) {
        if (entry.href.find('#') != std::string_view::npos) continue;
        // For "/settings/pdf/x" the entry "/settings" matches first with 9 characters, then
        // "/settings/pdf" replaces it with 13, whatever their order in the table.
        if (path_is_below(path, entry.href) && entry.href.size() > best.size()) best = entry.href;
    }
    if (best.empty() && path_is_below(path, "/settings")) best = "/settings";
    if (best == "/settings/products") best = "/products";
    return best;
}

}  // namespace

// Marks at most one entry as current, as no two share an href. None is marked for a path outside
// the menu, nor for "/settings/about" outside desktop mode, where that entry is left out.
nlohmann::ordered_json settings_navigation(std::string_view path, bool desktop_mode) {
    const std::string_view current = current_settings_entry(path);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& entry : SETTINGS_NAVIGATION) {
        if (entry.desktop_only && !desktop_mode) continue;
        entries.push_back(
            {{"label", entry.label}, {"href", entry.href}, {"is_current", entry.href == current}});
    }
    return entries;
}

// Returns an empty string for a path that no rule covers, such as "/"; page_response() then marks
// no entry of the main navigation.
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

namespace {

// A template parsed once. Rendering a kainjow template is not const, so each concurrent
// render takes a copy of its own from a small pool instead of parsing the text again.
class CompiledTemplate {
  public:
    explicit CompiledTemplate(const std::string& text) : master_(text) {}

    bool is_valid() const { return master_.is_valid(); }
    const std::string& error() const { return master_.error_message(); }

    // The lock covers only taking a copy and giving it back, so renders of the same template run
    // side by side. Each one works on a copy that no other thread can reach meanwhile.
    std::string render(mustache::context<std::string>& context) const {
        if (!master_.is_valid()) throw std::runtime_error("Template error: " + error());
        std::unique_ptr<mustache::mustache> copy;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                copy = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        // Copied outside the lock, which is possible because master_ is not changed after
        // construction. The pool grows to the highest number of renders that ran at once and does
        // not shrink.
        if (!copy) copy = std::make_unique<mustache::mustache>(master_);
        std::string out = copy->render(context);
        // A copy that ends with an error, or whose render throws, is not put back, so its state
        // never reaches a later render.
        if (!copy->is_valid()) throw std::runtime_error("Template error: " + copy->error_message());
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(copy));
        return out;
    }

  private:
    mustache::mustache master_;
    // Guards spare_ only. Both are mutable because render() is const for its callers.
    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<mustache::mustache>> spare_;
};

// The partial tag {{> name}} (blanks allowed) at the start of text, or no value.
std::optional<std::pair<std::string, std::size_t>> partial_tag(std::string_view text) {
    if (!text.starts_with("{{")) return std::nullopt;
    std::size_t i = 2;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '>') return std::nullopt;
    // A tag that is never closed is no partial; expand() then passes its braces through and leaves
    // the rest to the engine's parser.
    auto close = text.find("}}", i);
    if (close == std::string_view::npos) return std::nullopt;
    auto name = text.substr(i + 1, close - i - 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // The number is the length of the whole tag, braces included, by which expand() moves on: "{{>
    // nav }}" gives "nav" and 10.
    return std::pair{std::string(name), close + 2};
}

}  // namespace

// What the engine holds behind its public class: the texts as read, the data shared by all
// renders, and the compiled forms. compile() fills the last from the first, after which renders
// only read these maps.
struct TemplateEngine::Impl {
    // Keyed by file name with its extension, while partial tags leave ".html" out. The transparent
    // comparison lets a string_view be looked up without making a string.
    std::map<std::string, std::string, std::less<>> sources;
    // The lowest layer of each render; a key in the frame or the view hides the one here.
    mustache::data globals{mustache::data::type::object};
    std::map<std::string, std::unique_ptr<CompiledTemplate>, std::less<>> pages;
    // The text of base.html with the named page written in at its "content" tag. Stays empty when
    // there is no base.html.
    std::map<std::string, std::unique_ptr<CompiledTemplate>, std::less<>> layouts;

    // The template's text with every partial written out in place, as the engine would
    // render it, so that one parse covers the partials too. A partial that does not exist
    // stays a tag and renders as nothing; "content" is the page inside the layout.
    std::string expand(std::string_view text, const std::string* content, int depth) const {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            auto at = text.find("{{", i);
            if (at == std::string_view::npos) {
                out.append(text.substr(i));
                break;
            }
            out.append(text.substr(i, at - i));
            auto tag = partial_tag(text.substr(at));
            if (!tag) {
                // Any other tag is left to the engine: its braces are copied and the scan goes on
                // right behind them, so its inner text follows with the next append.
                out.append("{{");
                i = at + 2;
                continue;
            }
            const auto& [name, length] = *tag;
            const std::string* body = nullptr;
            // Only a layout passes in a page here. Without one, "content" is looked up as a file
            // like any other name.
            if (name == "content" && content != nullptr) {
                body = content;
            } else if (auto it = sources.find(name + ".html"); it != sources.end()) {
                body = &it->second;
            }
            // The limit ends templates that include themselves: one that does so once is written
            // out 16 levels deep, and the tag left at the bottom renders as nothing.
            if (body != nullptr && depth < 16) {
                // Inside the page's own text the pointer is null, so a "content" tag there does
                // not insert the page into itself again.
                out.append(expand(*body, name == "content" ? nullptr : content, depth + 1));
            } else {
                out.append(text.substr(at, length));
            }
            i = at + length;
        }
        return out;
    }

    // Compiles each source both ways, partials and base.html included, so every loaded file can be
    // rendered by its name. Needs all sources loaded, as a partial may come from any of them.
    void compile() {
        const auto base = sources.find("base.html");
        for (const auto& [name, text] : sources) {
            pages.emplace(name, std::make_unique<CompiledTemplate>(expand(text, nullptr, 0)));
            if (base != sources.end()) {
                layouts.emplace(name,
                                std::make_unique<CompiledTemplate>(expand(base->second, &text, 0)));
            }
        }
        // A broken template does not stop the start; it is logged here, and rendering it throws.
        for (const auto& [name, tmpl] : pages) {
            if (!tmpl->is_valid())
                spdlog::error("Vorlage {} ist fehlerhaft: {}", name, tmpl->error());
        }
    }

    const CompiledTemplate& page(std::string_view name) const {
        auto it = pages.find(name);
        if (it == pages.end()) throw std::runtime_error("Template not found: " + std::string(name));
        return *it->second;
    }
    const CompiledTemplate& layout(std::string_view name) const {
        // Called for its exception alone: an unknown page is reported under its own name, so a
        // failed lookup below can only mean that base.html is missing.
        page(name);
        auto it = layouts.find(name);
        if (it == layouts.end()) throw std::runtime_error("Template not found: base.html");
        return *it->second;
    }

    // Each layer lies over the ones before it (the globals first), so its keys win
    // without copying the layers below.
    std::string render(const CompiledTemplate& tmpl,
                       std::initializer_list<const nlohmann::ordered_json*> layers) const {
        // Sized in full before the loop because the context keeps pointers to the elements; a
        // vector that grew would move them away.
        std::vector<mustache::data> data(layers.size());
        mustache::context<std::string> context{&globals};
        std::size_t i = 0;
        for (const nlohmann::ordered_json* layer : layers) {
            // A layer that is not an object, such as a null view, adds no keys.
            if (layer->is_object()) fill_data(*layer, data[i]);
            context.push(&data[i++]);
        }
        return tmpl.render(context);
    }
};

TemplateEngine::TemplateEngine(std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
    // Templates sit in sub-folders by area but are named by their file name alone.
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty walk instead of an
    // exception: the engine then has no templates, and each render reports its name as not found.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // With names cut to the file name, a/list.html and b/list.html would collide; failing here
        // keeps one from silently standing in for the other.
        if (!impl_->sources.emplace(entry.path().filename().string(), text.str()).second)
            throw std::runtime_error("Template name used twice: " +
                                     entry.path().filename().string());
    }
    impl_->compile();
}

TemplateEngine::~TemplateEngine() = default;

void TemplateEngine::add_global(const std::string& name, const nlohmann::ordered_json& value) {
    // Converted once here, while the layers of a render are converted on each call.
    impl_->globals.set(name, to_data(value));
}

void TemplateEngine::add_function(const std::string& name, TextFunction function) {
    // The section's text is rendered first, which escapes its values; the function gets it
    // unescaped, and its result is escaped again. A value "A&B" arrives as "A&amp;B", is passed on
    // as "A&B", and if returned unchanged goes out as "A&amp;B", not escaped twice. Renders on
    // several threads may call the function at once, so it must allow that.
    impl_->globals.set(name, mustache::lambda2{[function](const std::string& text,
                                                          const mustache::renderer& render) {
                           return html_escape(function(html_unescape(render(text))), "&apos;");
                       }});
}

bool TemplateEngine::has_template(std::string_view name) const {
    return impl_->sources.contains(name);
}

// Lists both compiled forms, so one mistake in a page can appear twice: under the page's name and
// as "base.html > " with that name.
std::vector<std::pair<std::string, std::string>> TemplateEngine::template_errors() const {
    std::vector<std::pair<std::string, std::string>> errors;
    for (const auto& [name, tmpl] : impl_->pages) {
        if (!tmpl->is_valid()) errors.emplace_back(name, tmpl->error());
    }
    for (const auto& [name, tmpl] : impl_->layouts) {
        if (!tmpl->is_valid()) errors.emplace_back("base.html > " + name, tmpl->error());
    }
    return errors;
}

std::string TemplateEngine::render(std::string_view name,
                                   const nlohmann::ordered_json& view) const {
    return impl_->render(impl_->page(name), {&view});
}

std::string TemplateEngine::render_in_layout(std::string_view name,
                                             const nlohmann::ordered_json& view) const {
    return impl_->render(impl_->layout(name), {&view});
}

std::string TemplateEngine::render(std::string_view name, const nlohmann::ordered_json& frame,
                                   const nlohmann::ordered_json& view) const {
    // The order sets the priority: the view is pushed last, so its keys win over the frame's, and
    // those over the globals.
    return impl_->render(impl_->page(name), {&frame, &view});
}

std::string TemplateEngine::render_in_layout(std::string_view name,
                                             const nlohmann::ordered_json& frame,
                                             const nlohmann::ordered_json& view) const {
    return impl_->render(impl_->layout(name), {&frame, &view});
}

Response page_response(const RequestContext& ctx, std::string_view name,
                       const nlohmann::ordered_json& view, const PageOptions& options) {
    nlohmann::ordered_json page = nlohmann::ordered_json::object();
    std::string section = navigation_section(ctx.request.path);
    page["request"] = {{"method", ctx.request.method},
                       {"path", ctx.request.path},
                       {"query", ctx.request.raw_query}};
    page["navigation_section"] = section;
    // The reference points into page, which keeps its keys in a vector: adding another key can
    // move them, so the list is filled completely before the next key is set.
    auto& navigation = page["navigation"] = nlohmann::ordered_json::array();
    for (const auto& entry : NAVIGATION) {
        navigation.push_back({{"section", entry.section},
                              {"label", entry.label},
                              {"href", entry.href},
                              {"is_current", entry.section == section}});
    }
    const bool in_settings = std::find(std::begin(SETTINGS_SECTIONS), std::end(SETTINGS_SECTIONS),
                                       section) != std::end(SETTINGS_SECTIONS);
    // A section over the list itself repeats for each entry; the flag lets a template write the
    // markup around the menu once.
    page["has_settings_navigation"] = in_settings;
    if (in_settings) {
        page["settings_navigation"] =
            settings_navigation(ctx.request.path, ctx.settings.desktop_mode);
    }
    // The view lies over the frame's keys as they are, not copied into them.
    std::string html = options.layout ? ctx.templates.render_in_layout(name, page, view)
                                      : ctx.templates.render(name, page, view);
    Response response = Response::html(std::move(html), options.status);
    for (const auto& [header, value] : options.headers) response.set_header(header, value);
    return response;
}

}  // namespace zelmo::core
