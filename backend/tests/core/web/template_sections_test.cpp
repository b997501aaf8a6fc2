// kainjow mustache renders a section {{#name}} for an empty text too (an empty notice
// box, a link without address). Every section of every template therefore names a flag,
// a list or a function, never a text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace zelmo::core {
namespace {

// Keys that hold true/false or lists (or are template functions), besides has_* and is_*.
const std::set<std::string> NOT_TEXTS = {
    "desktop_mode", "setup_completed", "selected",   "ellipsis",                           // flags
    "backups",      "links",           "navigation", "parameters", "quotes", "tax_modes",  // lists
    "pagination",                   // the paging map, left out when a list has one page
    "format_money", "display_text"  // functions
};
// Lists of the sales pages.
const std::set<std::string> SALES_LISTS = {"customers", "quote_quantity_items"};
// Texts that handlers leave out of the view when there is none, never pass empty.
const std::set<std::string> LEFT_OUT_WHEN_EMPTY = {"page_title", "meta_description",
                                                   "canonical_url"};

TEST(TemplateSections, NeverOpenOnAText) {
    const std::filesystem::path root =
        std::filesystem::path(ZELMO_SOURCE_RESOURCE_DIR) / "templates";
    const std::regex section(R"(\{\{[#^]\s*([A-Za-z_][A-Za-z0-9_.]*)\s*\}\})");
    std::size_t templates = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        ++templates;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), section), end; it != end; ++it) {
            const std::string name = (*it)[1];
            const std::string last = name.substr(name.rfind('.') + 1);  // user.has_full_name
            const bool fine = last.starts_with("has_") || last.starts_with("is_") ||
                              NOT_TEXTS.contains(name) || SALES_LISTS.contains(name) ||
                              LEFT_OUT_WHEN_EMPTY.contains(name);
            EXPECT_TRUE(fine) << entry.path().filename() << ": {{#" << name
                              << "}} opens on a text; give the template a flag has_" << name;
        }
    }
    EXPECT_GT(templates, 5u);
}

}  // namespace
}  // namespace zelmo::core
