/*
 * Checks the building blocks beneath the documents one at a time, without drawing a page. Options
 * arrive as JSON and come out as margins, boxes, colours, fonts and text styles; user text is
 * first escaped into paragraph markup and then parsed into plain text with styled ranges. Most
 * tests run a table of inputs, naming the failing row through SCOPED_TRACE. Layout values are in
 * millimetres, but column widths and indents come back in points, which is why those checks
 * convert with MM.
 */
#include "app/rendering/pdf/frame.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/core/records/document_options.h"
#include "rendering/pdf/pdf_tools.h"

namespace zelmo::rendering::pdf {
namespace {

// Page geometry is read from under "pdf_layout", so a test's keys have to be wrapped like this to
// be seen.
Json with_layout(Json layout) { return Json{{"pdf_layout", std::move(layout)}}; }

struct GeometryCase {
    const char* name;
    Json layout;
    double left, right, start_x, width;
};

TEST(PageGeometry, MarginsContentStartAndWidthAreClamped) {
    // The width is what remains of 210 mm after the start and the right margin: 210 - 12.5 - 18 =
    // 179.5. Left margins are held between 8 and 45 mm. A start left of the margin is moved to it,
    // and one at 200 mm is pulled back to 172 so that 20 mm of width remain.
    const GeometryCase cases[] = {
        {"no page keys", Json::object(), 18, 18, 18, 174},
        {"comma decimal", {{"page_margin_left", "12,5"}}, 12.5, 18, 12.5, 179.5},
        {"below the floor", {{"page_margin_left", 3}}, 8, 18, 8, 184},
        {"above the ceiling", {{"page_margin_left", 60}}, 45, 18, 45, 147},
        {"common margin", {{"page_margin_x", 25}}, 25, 25, 25, 160},
        {"words fall back",
         {{"page_margin_left", "breit"}, {"page_margin_x", nullptr}},
         18,
         18,
         18,
         174},
        {"start at 0", {{"content_start_x", 0}}, 18, 18, 18, 174},
        // The body ends on the right margin, however far right it starts.
        {"start near the edge", {{"content_start_x", 200}}, 18, 18, 172, 20},
        {"start inside", {{"content_start_x", 40}}, 18, 18, 40, 152},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json options = with_layout(c.layout);
        EXPECT_DOUBLE_EQ(page_margin_left(options), c.left);
        EXPECT_DOUBLE_EQ(page_margin_right(options), c.right);
        EXPECT_DOUBLE_EQ(content_start_x(options), c.start_x);
        EXPECT_DOUBLE_EQ(content_width_mm(options), c.width);
        // The indent is the distance from the left margin to the body: 40 - 18 = 22 mm in the last
        // row, converted to points. The conversion may round, hence NEAR.
        EXPECT_NEAR(content_indent(options), (c.start_x - c.left) * MM, 1e-9);
    }
}

TEST(PageGeometry, LayoutNumbersAndBlocksReadTheirOwnWay) {
    // Page-level numbers may be text with a decimal comma. The three blocks of values cover a
    // number as text, a block with mixed good and bad fields, and a block that is no object.
    const Json options = with_layout({{"content_start_y", "90,5"},
                                      {"title", {{"x", "20,5"}, {"y", 25}, {"width", nullptr}}},
                                      {"meta", "not a map"}});
    EXPECT_DOUBLE_EQ(layout_value(options, "content_start_y", 170), 90.5);
    EXPECT_DOUBLE_EQ(layout_value(options, "missing", 170), 170);
    EXPECT_DOUBLE_EQ(layout_value(Json::object(), "content_start_y", 170), 170);
    // Block fields take no comma rule: "20,5" falls back like a null.
    const Box title = layout_block(options, "title", {18, 18, 174, 13});
    EXPECT_DOUBLE_EQ(title.x, 18);
    EXPECT_DOUBLE_EQ(title.y, 25);
    EXPECT_DOUBLE_EQ(title.width, 174);
    EXPECT_DOUBLE_EQ(title.height, 13);
    // An entry that is not an object is ignored as a whole, so the box keeps its default values.
    const Box meta = layout_block(options, "meta", {18, 32, 174, 15});
    EXPECT_DOUBLE_EQ(meta.y, 32);
}

TEST(PageGeometry, ColumnsScaleToTheTotal) {
    // The nominal widths add up to 196, so the first column becomes 32 x 174 / 196 = 28.41 mm. The
    // second set adds up to 184, and 14 x 174 / 184 gives 13.24.
    const auto classic = scaled_column_widths({32, 118, 14, 32}, 174);
    const double expected[] = {28.41, 104.76, 12.43, 28.41};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(classic[i] / MM, expected[i], 0.005);
    const auto plain = scaled_column_widths({14, 32, 84, 24, 30}, 174);
    const double expected_plain[] = {13.24, 30.26, 79.43, 22.70, 28.37};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(plain[i] / MM, expected_plain[i], 0.005);
    // Nominal widths of 0 divide by the total instead.
    const auto zero = scaled_column_widths({0, 0}, 100);
    // Dividing by the sum of the widths would be 0 / 0 and give NaN, which equals no number, so
    // this check would fail.
    EXPECT_DOUBLE_EQ(zero[0], 0);
}

// The indent is measured from where the body starts: 105 - 18 = 87 mm, and 18 - 40 = -22 mm when
// the body starts further right than the summary. An x of 205 is limited to 172, which gives 154.
// A width of 300 is cut to 180, and one that is no number becomes 87.
TEST(PageGeometry, SummaryWidthAndExtraIndent) {
    struct Case {
        Json layout;
        double width, indent_mm;
    } cases[] = {
        {Json::object(), 87, 0},
        {{{"summary", {{"width", "abc"}}}}, 87, 0},
        {{{"summary", {{"width", 300}}}}, 180, 0},
        {{{"summary", {{"width", "70,5"}, {"x", 105}}}}, 70.5, 87},
        {{{"summary", {{"x", 18}}}, {"content_start_x", 40}}, 87, -22},
        {{{"summary", {{"x", 205}}}}, 87, 154},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout.dump());
        const Json options = with_layout(c.layout);
        EXPECT_DOUBLE_EQ(summary_width_mm(options), c.width);
        EXPECT_NEAR(summary_extra_indent(options), c.indent_mm * MM, 1e-9);
    }
}

TEST(Colours, InvalidOptionsTakeTheDefault) {
    // The parser returns an optional; reading it unchecked is fine here because the constant is a
    // well-formed colour.
    const Color fallback = *parse_hex_color("#d7ded8");
    // Too few digits, letters outside the hex range, nothing at all, no hash sign, and one digit
    // too many.
    for (const char* value : {"#12345", "#gggggg", "", "12345678", "#1234567"}) {
        SCOPED_TRACE(value);
        const Color c =
            pdf_hex_color(Json{{"table_grid_color", value}}, "table_grid_color", "#d7ded8");
        EXPECT_DOUBLE_EQ(c.r, fallback.r);
        EXPECT_DOUBLE_EQ(c.b, fallback.b);
    }
    // Blanks around the value and capital letters are accepted, so this one does not fall back.
    const Color c =
        pdf_hex_color(Json{{"table_grid_color", " #FF0000 "}}, "table_grid_color", "#d7ded8");
    EXPECT_DOUBLE_EQ(c.r, 1);
    EXPECT_DOUBLE_EQ(c.g, 0);
}

TEST(MoneyText, GroupsDigitsAndKeepsTheSign) {
    EXPECT_EQ(money(1234.5), "CHF 1'234.50");
    EXPECT_EQ(money(1234567.891, "EUR"), "EUR 1'234'567.89");
    // The amount rounds to zero but its minus sign stays.
    EXPECT_EQ(money(-0.001), "CHF -0.00");
    EXPECT_EQ(money(-1234.5), "CHF -1'234.50");
}

TEST(UserText, ParagraphTextEscapesAndBreaksLines) {
    // The result holds "&lt;" and not "&amp;lt;": ampersands that the escaping itself inserts must
    // not be escaped again.
    EXPECT_EQ(paragraph_text("a<b> & \"c\" 'd'"), "a&lt;b&gt; &amp; &quot;c&quot; &#39;d&#39;");
    // A carriage return with a newline counts as one break, while a lone one and U+2028 break the
    // line as well. A break at the very end adds no empty line.
    EXPECT_EQ(paragraph_text("eins\r\nzwei\rdrei\nvier\u2028fünf"),
              "eins<br/>zwei<br/>drei<br/>vier<br/>fünf");
    EXPECT_EQ(paragraph_text("a\n"), "a");
    EXPECT_EQ(paragraph_text(""), "");
}

TEST(UserText, AddressLinesAreTrimmedWithoutEmptyLines) {
    // One part may hold several lines, and a part that is empty adds none.
    EXPECT_EQ(address_lines({"  Muster AG \r\n\r\n Hauptstrasse 1  \r\n", ""}),
              (std::vector<std::string>{"Muster AG", "Hauptstrasse 1"}));
    EXPECT_EQ(address_lines({"A", "B\nC"}), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(UserText, MarkupConversion) {
    // Sizes are held between 6 and 32, so 40 becomes 32 and 5,5 becomes 6. Three digits or two
    // decimals do not count as a size, and the tag stays visible. An opening tag pairs with the
    // first closing tag of its kind, so in the doubled case the inner "[b]" and the last "[/b]"
    // are printed. Typed HTML is escaped, so real tags come from the brackets alone.
    const std::pair<const char*, const char*> cases[] = {
        {"[b]fett[/b]", "<b>fett</b>"},
        {"[i]schräg[/i]", "<i>schräg</i>"},
        {"[size=40]A[/size]", "<font size=\"32\">A</font>"},
        {"[size=5,5]A[/size]", "<font size=\"6\">A</font>"},
        {"[size=10,5]A[/size]", "<font size=\"10.5\">A</font>"},
        {"[size=10.5]A[/size]", "<font size=\"10.5\">A</font>"},
        {"[size=100]A[/size]", "[size=100]A[/size]"},
        {"[size=10.55]A[/size]", "[size=10.55]A[/size]"},
        {"[size=x]A[/size]", "[size=x]A[/size]"},
        {"[B]A[/B]", "[B]A[/B]"},
        {"[b]a[b]b[/b]c[/b]", "<b>a[b]b</b>c[/b]"},
        {"[b]offen", "[b]offen"},
        {"zu[/b]", "zu[/b]"},
        {"[b]über\nzwei[/b]", "<b>über<br/>zwei</b>"},
        {"<b>getippt</b> & mehr", "&lt;b&gt;getippt&lt;/b&gt; &amp; mehr"},
        {"[b]x[i]y[/b]z[/i]", "<b>x<i>y</b>z</i>"},
        {"[size=12][b]A[/b][/size]", "<font size=\"12\"><b>A</b></font>"},
        {"a\rb", "a\rb"},
        {"[color=red]x[/color]", "[color=red]x[/color]"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(rich_paragraph_text(input), expected);
    }
}

TEST(ParagraphMarkup, TagsBecomeRangesAndTextStaysLiteral) {
    // Crossed tags give overlapping ranges instead of an error.
    const StyledText crossed = parse_paragraph_markup("<b>x<i>y</b>z</i>");
    // Offsets count in the text without tags, and the end lies one past the last character: bold
    // covers "xy" as 0 to 2, italic "yz" as 1 to 3.
    EXPECT_EQ(crossed.text, "xyz");
    ASSERT_EQ(crossed.spans.size(), 2u);
    EXPECT_EQ(crossed.spans[0].kind, StyledText::Span::bold);
    EXPECT_EQ(crossed.spans[0].start, 0u);
    EXPECT_EQ(crossed.spans[0].end, 2u);
    EXPECT_EQ(crossed.spans[1].kind, StyledText::Span::italic);
    EXPECT_EQ(crossed.spans[1].start, 1u);
    EXPECT_EQ(crossed.spans[1].end, 3u);

    // Goes through both steps, escaping and parsing. The typed "&amp;" comes back as typed because
    // it is unescaped just once, the two blanks become one, and the line break survives.
    const StyledText escaped = parse_paragraph_markup(paragraph_text("a<b>&amp;  \"q\"\nneu"));
    EXPECT_EQ(escaped.text, "a<b>&amp; \"q\"\nneu");
    EXPECT_TRUE(escaped.spans.empty());

    const StyledText sized = parse_paragraph_markup("x <font size=\"10.5\">gross</font>");
    EXPECT_EQ(sized.text, "x gross");
    ASSERT_EQ(sized.spans.size(), 1u);
    EXPECT_DOUBLE_EQ(sized.spans[0].size, 10.5);
    // The range starts behind "x ", at offset 2.
    EXPECT_EQ(sized.spans[0].start, 2u);
}

TEST(Fonts, KeysChooseTheDocumentFont) {
    core::PdfSettings settings;
    settings.id = 5;
    struct Case {
        const char* key;
        const char* name;
        const char* bold;
    } cases[] = {
        {"ArialNarrow", "ArialNarrow", "ArialNarrow-Bold"},
        {"Helvetica", "Helvetica", "Helvetica-Bold"},
        {"Times-Roman", "Times-Roman", "Times-Bold"},
        {"Courier", "Courier", "Courier-Bold"},
        {"Arial", "ArialNarrow", "ArialNarrow-Bold"},
        {"custom", "ArialNarrow", "ArialNarrow-Bold"},  // no stored font
        {"", "ArialNarrow", "ArialNarrow-Bold"},        // the settings' family
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const DocumentFont font = register_font(&settings, Json{{"font_family", c.key}});
        EXPECT_EQ(font.name(), c.name);
        EXPECT_EQ(bold_font(font.name()), c.bold);
        EXPECT_FALSE(font.custom_file());
    }
    // A custom font comes with a single face, so its name also stands for bold.
    EXPECT_EQ(bold_font("ZelmoCustomFont5"), "ZelmoCustomFont5");
    EXPECT_EQ(register_font(nullptr, Json::object()).name(), "ArialNarrow");
}

TEST(Fonts, ACustomFontLivesInATemporaryFileForOneRender) {
    core::PdfSettings settings;
    settings.id = 42;
    std::string bytes;
    {
        std::ifstream in("/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf",
                         std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(bytes.empty()) << "fonts-liberation is needed";
    settings.custom_font_data = bytes;
    settings.custom_font_filename = "Hausschrift.OTF";
    // Must exist before the font is registered, so that the font's file is written into the folder
    // that is counted.
    const zelmo::testing::PrivateTempFolder temp;
    std::filesystem::path file;
    {
        // The font object owns the file, and leaving this block deletes it. A render therefore has
        // to keep the object alive for as long as it uses the font.
        const DocumentFont font = register_font(&settings, Json{{"font_family", "custom"}});
        EXPECT_EQ(font.name(), "ZelmoCustomFont42");
        ASSERT_TRUE(font.custom_file());
        // A copy of the path, since the object is gone when the file is looked for again.
        file = *font.custom_file();
        EXPECT_TRUE(std::filesystem::exists(file));
        // The extension comes from the stored name in lower case and not from the content, which
        // is TrueType here.
        EXPECT_EQ(file.extension(), ".otf");
        EXPECT_EQ(font.fonts().family(), "Liberation Serif");
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(temp.entries(), 0u);

    // Bytes that are no font: the narrow face, and no file is left behind.
    settings.custom_font_data = "OTTO not really a font";
    const DocumentFont broken = register_font(&settings, Json{{"font_family", "custom"}});
    EXPECT_EQ(broken.name(), "ArialNarrow");
    EXPECT_FALSE(broken.custom_file());
    // Checked while the object is still alive, so the file must already have been removed when
    // loading failed, not later with the object.
    EXPECT_EQ(temp.entries(), 0u);
}

TEST(Styles, SizesFallBackFromOptionsToSettings) {
    core::PdfSettings settings;
    settings.body_size = 12;
    settings.title_size = 24;
    settings.heading_size = 16;
    settings.table_size = 9;
    const DocumentFont font = register_font(&settings, Json::object());
    // A size of 0 counts as not set, so the 12 of the settings applies. The line height adds 4 pt
    // to body and title and 3 pt to headings: 12 gives 16, 24 gives 28 and 16 gives 19.
    const Styles from_settings = styles(&settings, font, Json{{"body_size", 0}});
    EXPECT_DOUBLE_EQ(from_settings.body.size, 12);
    EXPECT_DOUBLE_EQ(from_settings.body.leading, 16);
    EXPECT_DOUBLE_EQ(from_settings.title.size, 24);
    EXPECT_DOUBLE_EQ(from_settings.title.leading, 28);
    EXPECT_DOUBLE_EQ(from_settings.heading.leading, 19);
    EXPECT_TRUE(from_settings.title.bold);
    EXPECT_FALSE(from_settings.italic.bold);
    const Styles from_options =
        styles(&settings, font, Json{{"body_size", "10,5"}, {"title_size", 30}});
    EXPECT_DOUBLE_EQ(from_options.body.size, 10.5);
    EXPECT_DOUBLE_EQ(from_options.title.size, 30);
    const Styles built_in = styles(nullptr, font, Json::object());
    EXPECT_DOUBLE_EQ(built_in.body.size, 11);
    EXPECT_DOUBLE_EQ(built_in.title.size, 22);
    EXPECT_DOUBLE_EQ(built_in.heading.size, 15);
    // An empty text falls back to the settings like a missing key; without settings the built-in
    // 11 applies.
    EXPECT_DOUBLE_EQ(table_font_size(&settings, Json{{"table_size", ""}}), 9);
    EXPECT_DOUBLE_EQ(table_font_size(nullptr, Json::object()), 11);
    EXPECT_DOUBLE_EQ(table_font_size(&settings, Json{{"table_size", 8.5}}), 8.5);
}

TEST(Options, TheTypeProfileReplacesTheLayoutWhole) {
    core::PdfSettings settings;
    // The profile names one layout key. Layouts are not merged, so the built-in content start
    // disappears for this type, while the quote below still has its 104 mm.
    settings.document_options = Json{
        {"document_profiles",
         {{"work_order", {{"pdf_layout", {{"page_margin_left", 30}}}, {"show_meta", false}}}}}};
    const Json order = document_options(&settings, "work_order");
    EXPECT_DOUBLE_EQ(page_margin_left(order), 30);
    EXPECT_FALSE(order["pdf_layout"].contains("content_start_y"));
    EXPECT_FALSE(option_on(order, "show_meta"));
    const Json quote = document_options(&settings, "quote");
    EXPECT_DOUBLE_EQ(layout_value(quote, "content_start_y", 170), 104);
    EXPECT_TRUE(option_on(quote, "show_meta"));
    // Without settings the options still bring the built-in layout, so the 170 passed as fallback
    // is not used.
    EXPECT_DOUBLE_EQ(layout_value(document_options(nullptr), "content_start_y", 170), 104);
}

}  // namespace
}  // namespace zelmo::rendering::pdf
