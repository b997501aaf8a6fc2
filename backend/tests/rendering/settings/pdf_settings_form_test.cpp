/*
 * Exercises the functions behind the PDF settings form directly, without a server or database.
 * Layout cases run from posted text to clamped blocks and margins; option cases start from
 * existing document options, apply form fields and look at both the changed profile and what had
 * to stay. Two rules for bad input meet here: an unreadable layout value falls back, while an
 * unreadable number in a form field of its own is refused. The font checks go from a glance at the
 * first bytes to a real parse, and need a Liberation font on the machine.
 */
#include "app/rendering/settings/pdf_settings_form.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/core/records/document_options.h"
#include "app/core/values/json_text.h"
#include "app/core/web/http_error.h"

namespace zelmo::rendering::settings {
namespace {

// Flattens one block to x, y, width, height, the order numbers() uses. A missing block makes at()
// throw, which fails the test instead of comparing nulls.
Json box(const Json& layout, const char* key) {
    const Json& b = layout.at(key);
    return Json::array({b["x"], b["y"], b["width"], b["height"]});
}

// The values are doubles, but the JSON library compares integers and floats by value, so a stored
// 18 equals 18.0 here.
Json numbers(double x, double y, double w, double h) { return Json::array({x, y, w, h}); }

core::FormData form_of(std::initializer_list<std::pair<const char*, std::string>> fields) {
    core::FormData form;
    for (const auto& [name, value] : fields) form.add(name, value);
    return form;
}

// A file that cannot be opened yields an empty string, not an error, so callers have to check the
// size.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(LayoutSanitising, BlocksAreClampedAndUnreadableValuesTakeTheBuiltInOnes) {
    const Json built_in = core::default_document_options()["pdf_layout"];
    struct Case {
        const char* name;
        std::string posted;
        const char* block;
        Json expected;
    };
    // Limits differ by block. The logo is kept on a 210 by 297 page: x 200 with width 34 becomes
    // 210 - 34 = 176, and y 290 with height 15 becomes 282. The meta block is clamped value by
    // value, so x 190 with width 200 may stand together. A qr_info block that starts left of 126
    // or ends past 210 (130 + 95 = 225) is replaced as a whole, which is why the posted y of 10
    // comes back as 204; 130 + 80 = 210 just fits.
    const std::vector<Case> cases = {
        {"not JSON", "{kein json", "logo", numbers(18, 13, 34, 15)},
        {"a list", "[1, 2]", "title", numbers(18, 18, 174, 13)},
        {"logo too wide and flat", R"({"logo": {"width": 120, "height": 0}})", "logo",
         numbers(18, 13, 90, 1)},
        {"logo past the right edge", R"({"logo": {"x": 200, "width": 34}})", "logo",
         numbers(176, 13, 34, 15)},
        {"logo past the bottom", R"({"logo": {"y": 290, "height": 15}})", "logo",
         numbers(18, 282, 34, 15)},
        {"QR code x is fixed", R"({"qr_code": {"x": 10, "y": 100}})", "qr_code",
         numbers(67, 100, 46, 46)},
        {"QR info left of 126", R"({"qr_info": {"x": 100, "y": 10}})", "qr_info",
         numbers(126, 204, 72, 72)},
        {"QR info too wide", R"({"qr_info": {"x": 130, "width": 95}})", "qr_info",
         numbers(126, 204, 72, 72)},
        {"QR info as posted", R"({"qr_info": {"x": 130, "y": 300, "width": 80, "height": 5}})",
         "qr_info", numbers(130, 260, 80, 10)},
        {"another block out of range",
         R"({"customer": {"x": -5, "y": 300, "width": 20, "height": 120}})", "customer",
         numbers(0, 260, 35, 90)},
        {"another block far right", R"({"meta": {"x": 250, "width": 250}})", "meta",
         numbers(190, 32, 200, 15)},
        {"a decimal comma in a block is unreadable", R"({"title": {"x": "12,5", "y": "20.5"}})",
         "title", numbers(18, 20.5, 174, 13)},
        {"not finite", R"({"subject": {"x": NaN, "y": Infinity, "width": -Infinity}})", "subject",
         numbers(18, 79, 174, 20)},
        {"a block that is no map", R"({"provider": 5})", "provider", numbers(18, 48, 60, 30)},
    };
    for (const auto& c : cases) {
        // This wraps the text as a JSON string and does not parse it, so the function under test
        // has to do the parsing, even of broken text.
        const Json layout = sanitize_pdf_layout(Json(c.posted));
        EXPECT_EQ(box(layout, c.block), c.expected) << c.name;
        // The number of keys must not depend on the input: broken, partial and complete layouts
        // all come back with the same 14.
        EXPECT_EQ(layout.size(), 14u) << c.name;
    }
    // The result's keys in their fixed order.
    std::vector<std::string> keys;
    const Json plain = sanitize_pdf_layout(Json::object());
    for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
    // This order is not alphabetical, so the check also fails if Json stops keeping insertion
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "logo", "title", "meta", "provider", "customer", "subject", "summary",
                        "qr_code", "qr_info", "page_margin_x", "page_margin_left",
                        "page_margin_right", "content_start_x", "content_start_y"}));
    // Input that is neither text nor a map counts as no input and gives the sanitised built-in
    // layout.
    EXPECT_EQ(sanitize_pdf_layout(Json(42)), sanitize_pdf_layout(built_in));
}

TEST(LayoutSanitising, MarginsAndBodyStart) {
    struct Case {
        const char* posted;
        double left, right, start_x, start_y;
    };
    // Left margins stop at 8 and right ones at 45. Unlike in a block, a decimal comma is read
    // here: "12,5" gives 12.5. A posted page_margin_x steps in only when page_margin_left is
    // posted but unreadable; alone it leaves 18. The body start keeps within the margins: with a
    // right margin of 30 the printable edge is 210 - 30 = 180, and a start of 190 is pulled back
    // to 160. Its y stays between 95 and 270.
    const std::vector<Case> cases = {
        {R"({"page_margin_left": 5, "page_margin_right": 60})", 8, 45, 18, 104},
        {R"({"page_margin_left": "12,5"})", 12.5, 18, 18, 104},
        {R"({"page_margin_x": 30, "page_margin_left": "x"})", 30, 18, 30, 104},
        {R"({"page_margin_x": 30})", 18, 18, 18, 104},
        {R"({"content_start_x": 2})", 18, 18, 18, 104},
        {R"({"page_margin_left": 20, "page_margin_right": 30, "content_start_x": 190})", 20, 30,
         160, 104},
        {R"({"content_start_y": 50})", 18, 18, 18, 95},
        {R"({"content_start_y": "300"})", 18, 18, 18, 270},
        {R"({"content_start_y": "nix", "content_start_x": NaN})", 18, 18, 18, 104},
    };
    for (const auto& c : cases) {
        const Json layout = sanitize_pdf_layout(Json(std::string(c.posted)));
        EXPECT_EQ(layout["page_margin_left"].get<double>(), c.left) << c.posted;
        // page_margin_x always mirrors the left margin in the result, whatever was posted for it.
        EXPECT_EQ(layout["page_margin_x"].get<double>(), c.left) << c.posted;
        EXPECT_EQ(layout["page_margin_right"].get<double>(), c.right) << c.posted;
        EXPECT_EQ(layout["content_start_x"].get<double>(), c.start_x) << c.posted;
        EXPECT_EQ(layout["content_start_y"].get<double>(), c.start_y) << c.posted;
    }
}

TEST(OptionsFromForm, TheTypesProfileFromTheFormAndTheOthersStay) {
    Json existing = core::default_document_options();
    existing["provider_name"] = "Alt AG";
    existing["bank_iban"] = "CH00";
    // In nested braces, a list of pairs that start with a string becomes a JSON object, so this is
    // a map of profiles with one entry, not an array.
    existing["document_profiles"] = {{"quote", {{"tax_rate", 2.5}, {"font_family", "Courier"}}}};
    const auto form = form_of({
        {"provider_name", "  Neu AG "},
        {"font_family", "Arial"},
        {"table_header_bg", "#ABCDEF"},
        {"table_grid_color", "#abc"},
        {"table_text_color", "schwarz"},
        {"tax_rate", "150"},
        {"default_valid_days", "30.9"},
        {"show_title", "on"},
        {"show_direct_parameters_pdf", "ja"},
        {"payment_terms", " 10 Tage "},
        {"title_size", "50"},
        {"body_size", "9,5"},
        {"page_margin_left", "20"},
        {"page_margin_right", "30"},
        {"pdf_layout_json", R"({"content_start_x": 500})"},
    });
    // Provider and bank fields land at the top level, shared by the types; the other posted fields
    // land in the invoice profile. The separately posted margins 20 and 30 are put into the layout
    // before the body start is limited, so 500 ends at 160.
    const Json options = document_options_from_form(form, existing, "invoice");
    EXPECT_EQ(options["provider_name"], "Neu AG");
    EXPECT_EQ(options["bank_iban"], "CH00");  // not posted: stays
    EXPECT_EQ(options["document_profiles"]["quote"]["tax_rate"], 2.5);
    const Json& profile = options["document_profiles"]["invoice"];
    // Bad choices are replaced, not refused: an unknown font gives ArialNarrow, and a colour needs
    // six hex digits, so "#abc" and "schwarz" fall back while "#ABCDEF" is only lowercased.
    EXPECT_EQ(profile["font_family"], "ArialNarrow");
    EXPECT_EQ(profile["table_header_bg"], "#abcdef");
    EXPECT_EQ(profile["table_grid_color"], "#d7ded8");
    EXPECT_EQ(profile["table_text_color"], "#15201d");
    EXPECT_EQ(profile["tax_rate"], 100.0);
    EXPECT_EQ(profile["default_valid_days"], 30);
    EXPECT_EQ(profile["show_title"], true);
    EXPECT_EQ(profile["show_direct_parameters_pdf"], true);
    EXPECT_EQ(profile["show_meta"], false);  // not posted: off, though on by default
    EXPECT_EQ(profile["payment_terms"], "10 Tage");
    EXPECT_EQ(profile["delivery_terms"], "Nach Freigabe nach Vereinbarung");
    EXPECT_EQ(profile["title_size"], 40.0);
    EXPECT_EQ(profile["body_size"], 9.5);
    EXPECT_EQ(profile["heading_size"], 10.0);  // no value stored: 10
    EXPECT_EQ(profile["pdf_layout"]["page_margin_left"], 20.0);
    EXPECT_EQ(profile["pdf_layout"]["page_margin_x"], 20.0);
    EXPECT_EQ(profile["pdf_layout"]["page_margin_right"], 30.0);
    EXPECT_EQ(profile["pdf_layout"]["content_start_x"], 160.0);
    EXPECT_EQ(profile["performance_layout"], Json::array());
    std::vector<std::string> keys;
    for (auto it = profile.begin(); it != profile.end(); ++it) keys.push_back(it.key());
    // The sum follows the groups of keys, and the indexes below rest on it: 5 + 8 = 13 is the
    // first table colour, 13 + 3 = 16 the first switch. ASSERT stops the test before those indexes
    // could run past the end.
    ASSERT_EQ(keys.size(), 5u + 8u + 3u + 27u + 4u);
    EXPECT_EQ(keys.front(), "font_family");
    EXPECT_EQ(keys[13], "table_header_bg");
    EXPECT_EQ(keys[16], "show_title");
    EXPECT_EQ(keys.back(), "performance_layout");
}

TEST(OptionsFromForm, MissingNumbersKeepTheCurrentValuesUnreadableOnesAreRefused) {
    Json existing = core::default_document_options();
    existing["document_profiles"] = {{"quote", {{"tax_rate", 0}, {"default_valid_days", 12}}}};
    try {
        // A valid number followed by a stray letter must be refused as a whole, not read as 8.1.
        document_options_from_form(form_of({{"tax_rate", "8,1x"}}), existing, "kein-typ");
        ADD_FAILURE() << "an unreadable rate was taken";
    } catch (const core::HttpError& refused) {
        EXPECT_EQ(refused.status(), 400);
        EXPECT_EQ(refused.message(), "Der MWST-Satz ist keine Zahl.");
    }
    // An unknown type is treated as a quote, so the result is looked up in that profile.
    const Json options = document_options_from_form(form_of({}), existing, "kein-typ");
    const Json& profile = options["document_profiles"]["quote"];
    EXPECT_EQ(profile["tax_rate"], 8.1);  // current 0 gives 8.1
    EXPECT_EQ(profile["default_valid_days"], 12);
    EXPECT_EQ(
        document_options_from_form(form_of({{"tax_rate", "8,1"}, {"default_valid_days", "5000"}}),
                                   existing)["document_profiles"]["quote"]["tax_rate"],
        8.1);
    // A readable value out of range is clamped, not refused: -3 becomes 0, and below 5000 days
    // become 3650. A posted rate that ends at 0 stays 0, whereas a stored 0 with nothing posted
    // turns into 8.1.
    EXPECT_EQ(document_options_from_form(form_of({{"tax_rate", "-3"}}),
                                         existing)["document_profiles"]["quote"]["tax_rate"],
              0.0);
    EXPECT_EQ(
        document_options_from_form(form_of({{"default_valid_days", "5000"}}),
                                   existing)["document_profiles"]["quote"]["default_valid_days"],
        3650);
}

TEST(FontFiles, SignatureAndFreeTypeCheck) {
    // The explicit length is needed: the literal starts with a NUL, and without it the string
    // would be empty.
    EXPECT_TRUE(is_supported_font(std::string("\x00\x01\x00\x00rest", 8)));
    EXPECT_TRUE(is_supported_font("OTTO...."));
    EXPECT_TRUE(is_supported_font("ttcf...."));
    EXPECT_FALSE(is_supported_font("wOFF...."));
    EXPECT_FALSE(is_supported_font("true...."));
    EXPECT_FALSE(is_supported_font(""));

    const std::string real =
        file_bytes("/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Regular.ttf");
    ASSERT_GT(real.size(), 10000u) << "fonts-liberation is not installed";
    EXPECT_TRUE(font_is_readable(real));
    // These four bytes pass the signature check above, so the refusal shows that font_is_readable
    // looks at the content behind them.
    std::string garbage(std::string("\x00\x01\x00\x00", 4));
    garbage.resize(5000, '\x7f');
    EXPECT_FALSE(font_is_readable(garbage));
    EXPECT_FALSE(font_is_readable(real.substr(0, 2000)));  // cut off
    EXPECT_FALSE(font_is_readable(""));
}

}  // namespace
}  // namespace zelmo::rendering::settings
