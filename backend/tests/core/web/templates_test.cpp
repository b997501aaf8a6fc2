/*
 * Checks the template engine with the templates the program ships and with small ones written to
 * temporary folders. The engine is built on a folder and afterwards asked for its errors and for
 * rendered pages, alone or inside base.html. Its output is held against the plain mustache engine,
 * against fixed strings, and against what several threads expect when they share one engine.
 */
#include "app/core/web/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zelmo::core {
namespace {

namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;
using nlohmann::ordered_json;

TEST(Templates, EveryShippedTemplateCompiles) {
    const fs::path folder = fs::path(ZELMO_SOURCE_RESOURCE_DIR) / "templates";
    TemplateEngine engine(folder);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".html") continue;
        ++files;
        // The lookup uses the bare file name although the walk is recursive, so a template in a
        // subfolder must be known without its folder.
        EXPECT_TRUE(engine.has_template(entry.path().filename().string())) << entry.path();
    }
    // Without this an empty folder would pass, since both loops would have nothing to check.
    EXPECT_GT(files, 0u);
    for (const auto& [name, error] : engine.template_errors())
        ADD_FAILURE() << name << ": " << error;
}

// The engine writes partials out once instead of loading them on every render; the
// result must be what the mustache engine gives with partials loaded as it renders.
TEST(Templates, WrittenOutPartialsRenderAsLoadedPartials) {
    // Covers partials with and without spaces around the name, indented, nested, inside a section
    // and an inverted section, missing, and including themselves.
    const std::map<std::string, std::string> files = {
        {"base.html", "<main>\n  {{> content}}\n</main>\n{{> _fuss}}"},
        {"_fuss.html", "{{#links}}\n  <a>{{.}}</a>\n{{/links}}\n{{> _klein }}"},
        {"_klein.html", "<small>{{site}}</small>"},
        {"liste.html",
         "{{#items}}\n<li>{{>_zeile}}</li>\n{{/items}}\n{{^items}}\n  {{> _leer}}\n{{/items}}"},
        {"_zeile.html", "{{name}} &amp; {{{roh}}}"},
        {"_leer.html", "Keine Einträge\n"},
        {"fehlt.html", "a {{> gibt_es_nicht}} b"},
        {"selbst.html", "x{{> selbst}}"},
    };
    zelmo::testing::TempDir dir("zelmo-templates");
    fs::create_directories(dir.path() / "teil");
    // Names with an underscore go into a subfolder, yet the templates include them without a path.
    for (const auto& [name, text] : files)
        std::ofstream(dir.path() / (name.starts_with("_") ? "teil/" + name : name)) << text;
    TemplateEngine engine(dir.path());
    // The angle brackets show that a global is escaped even two partials deep, base to _fuss to
    // _klein.
    engine.add_global("site", "Zelmo <Zavovez>");

    mustache::data partials{mustache::data::type::object};
    std::vector<std::unique_ptr<std::string>> texts;
    for (const auto& [name, text] : files) {
        // The lambda below keeps a pointer to this string. The unique_ptr holds its address steady
        // while the vector grows.
        texts.push_back(std::make_unique<std::string>(text));
        const std::string* body = texts.back().get();
        // Cuts off ".html", so "_fuss.html" is registered as "_fuss", the name the tags use.
        partials.set(name.substr(0, name.size() - 5), mustache::partial{[body] { return *body; }});
    }
    auto reference = [&](const std::string& name, const ordered_json& view, bool layout) {
        // A fresh copy for each call, so that the lists and content of one case do not reach the
        // next.
        mustache::data data = partials;
        data.set("site", "Zelmo <Zavovez>");
        // With no items the key stays unset, which opens the {{^items}} branch and its _leer
        // partial.
        if (view.contains("items")) {
            mustache::data items{mustache::data::type::list};
            for (const auto& item : view["items"]) {
                mustache::data row;
                row.set("name", item["name"].get<std::string>());
                row.set("roh", item["roh"].get<std::string>());
                items.push_back(row);
            }
            data.set("items", items);
        }
        if (view.contains("links")) {
            mustache::data links{mustache::data::type::list};
            for (const auto& link : view["links"]) links.push_back(link.get<std::string>());
            data.set("links", links);
        }
        const std::string* content = &files.at(name);
        // The page itself becomes the partial "content", which base.html includes.
        if (layout) data.set("content", mustache::partial{[content] { return *content; }});
        mustache::mustache tmpl{layout ? files.at("base.html") : files.at(name)};
        return tmpl.render(data);
    };

    // The first row must come out as "A&lt;1&gt; &amp; <b>": name is escaped, roh in triple braces
    // is not.
    const ordered_json full = {
        {"items", {{{"name", "A<1>"}, {"roh", "<b>"}}, {{"name", "B"}, {"roh", "&"}}}},
        {"links", {"eins", "zwei"}}};
    const ordered_json empty = ordered_json::object();
    struct Case {
        const char* name;
        ordered_json view;
        bool layout;
    } cases[] = {
        {"liste.html", full, false}, {"liste.html", empty, false}, {"liste.html", full, true},
        {"liste.html", empty, true}, {"fehlt.html", empty, false}, {"fehlt.html", empty, true},
        {"_fuss.html", full, false},
    };
    for (const auto& c : cases) {
        const auto got =
            c.layout ? engine.render_in_layout(c.name, c.view) : engine.render(c.name, c.view);
        EXPECT_EQ(got, reference(c.name, c.view, c.layout))
            << c.name << (c.layout ? " in layout" : "");
    }
    // A partial that includes itself ends instead of growing without end.
    EXPECT_NO_THROW(engine.render("selbst.html", empty));
}

TEST(Templates, ABrokenTemplateFailsOnlyItsOwnPage) {
    zelmo::testing::TempDir dir("zelmo-templates");
    std::ofstream(dir.path() / "base.html") << "[{{> content}}]";
    std::ofstream(dir.path() / "kaputt.html") << "{{#offen}} ohne Ende";
    std::ofstream(dir.path() / "gut.html") << "{{wert}}";
    TemplateEngine engine(dir.path());
    std::vector<std::string> broken;
    for (const auto& [name, error] : engine.template_errors()) broken.push_back(name);
    // The comparison includes the order: the page's own error first, then the one from placing it
    // in the layout. gut.html and base.html must not appear.
    EXPECT_EQ(broken, (std::vector<std::string>{"kaputt.html", "base.html > kaputt.html"}));
    EXPECT_THROW(engine.render("kaputt.html", {}), std::runtime_error);
    EXPECT_THROW(engine.render_in_layout("kaputt.html", {}), std::runtime_error);
    // No such page exists in this folder. An unknown page throws, while the unknown partial in the
    // test above renders like the reference.
    EXPECT_THROW(engine.render("fehlt.html", {}), std::runtime_error);
    EXPECT_EQ(engine.render_in_layout("gut.html", {{"wert", "<1>"}}), "[&lt;1&gt;]");
}

TEST(Templates, ConcurrentRendersEachGetTheirOwnResult) {
    zelmo::testing::TempDir dir("zelmo-templates");
    std::ofstream(dir.path() / "base.html") << "<{{> content}}>";
    std::ofstream(dir.path() / "seite.html") << "{{#zeilen}}{{n}},{{/zeilen}}";
    TemplateEngine engine(dir.path());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ordered_json view = {{"zeilen", ordered_json::array()}};
            std::string expected = "<";
            for (int i = 0; i < 50; ++i) {
                // The number ranges of the threads do not overlap: thread 1 expects
                // "<100,101,...,149,>", thread 2 starts at 200. Rows from another thread's view
                // would therefore show.
                view["zeilen"].push_back({{"n", std::to_string(t * 100 + i)}});
                expected += std::to_string(t * 100 + i) + ",";
            }
            expected += ">";
            for (int round = 0; round < 200; ++round) {
                // The threads only count mismatches; the expectation runs once after the join,
                // over 1600 renders.
                if (engine.render_in_layout("seite.html", view) != expected) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zelmo::core
