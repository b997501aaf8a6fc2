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
    "desktop_mode", "setup_completed", "selected", "ellipsis",              // flags
    "backups", "links", "navigation", "parameters", "quotes", "tax_modes",  // lists
    "settings_navigation",    // the settings menu of the frame
    "history_rows", "areas",  // lists of the history page
    "invoices", "work_orders", "delivery_notes", "items", "payments", "status_options",
    "pagination",  // the paging map, left out when a list has one page
    // the PDF settings page and the PDF editor panel: lists, and the panel's own flags
    "templates", "document_types", "logo_positions", "pdf_fonts", "shared_fields", "text_fields",
    "colour_fields", "switches", "pdf_layout_blocks", "pdf_text_templates", "pdf_description_rows",
    "pdf_component_groups", "components", "manual", "visible", "format_money",
    // lists of the catalogue pages
    "categories", "types", "new_parameter_types", "colors", "curve_methods", "calculation_modes",
    "formula_types", "dimension_units", "units", "points", "chart.points", "chart.x_ticks",
    "chart.y_ticks", "linkable_parameters", "subparameters", "subparameter_presets", "presets",
    "description_parameters", "rules", "parameter_groups", "description_default_value_options",
    "format_money",
    "display_text"  // functions
};
// Lists and maps of the article and category pages.
const std::set<std::string> CATALOGUE_VALUES = {
    "products",          "product_price_sources", "tier_rows",    "available_parameters",
    "component_preview", "parameter_groups",      "shown_groups", "types",
    "product",           "price_preview",         "price"};
// The lists and maps of the customer, preset and search pages.
const std::set<std::string> SALES_LISTS = {
    "customers",        "work_orders",      "deliveries",          "delivery_notes",
    "document_presets", "document_options", "quote_quantity_items"};
// The lists of the calculate page.
const std::set<std::string> CALCULATE_LISTS = {
    "adjustment_kinds", "adjustment_modes",       "carried_fields",  "category_options",
    "customers",        "description_parameters", "dimension_units", "document_presets",
    "formula_fields",   "formula_options",        "items",           "pdf_options",
    "products",         "refused_fields",         "type_options",    "quote_form.texts"};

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
                              NOT_TEXTS.contains(name) || CATALOGUE_VALUES.contains(name) ||
                              LEFT_OUT_WHEN_EMPTY.contains(name) || SALES_LISTS.contains(name) ||
                              CALCULATE_LISTS.contains(name);
            EXPECT_TRUE(fine) << entry.path().filename() << ": {{#" << name
                              << "}} opens on a text; give the template a flag has_" << name;
        }
    }
    EXPECT_GT(templates, 5u);
}

}  // namespace
}  // namespace zelmo::core
