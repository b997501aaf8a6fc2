// Tests of the Word file as python-docx reads it: markup, fonts, texts and the tables of each type.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "app/rendering/word/docx_writer.h"
#include "app/rendering/word/word_document.h"
#include "app/rendering/word/word_format.h"
#include "rendering/pdf/pdf_tools.h"
#include "rendering/word/word_document_support.h"

namespace {

using namespace zelmo::rendering::word;
using namespace zelmo::rendering::word::word_document_support;

// Joins the paragraphs first and then the table cells, so the result does not follow the order in
// the document. The newline after each text keeps the cells apart: a search for "Fr.10.00" finds
// nothing where "Fr." and "10.00" are neighbours.
std::string all_text(const Json& doc) {
    std::string text;
    for (const auto& p : doc["paragraphs"]) text += p["text"].get<std::string>() + "\n";
    for (const auto& t : doc["tables"])
        for (const auto& row : t)
            for (const auto& cell : row) text += cell.get<std::string>() + "\n";
    return text;
}

// The defaults describe plain text, so an expected list names just the switches that are on. An
// absent size means that no size tag is in force, which is different from a size equal to the
// default font's.
MarkupPart part(std::string text, bool bold = false, bool italic = false,
                std::optional<double> size = std::nullopt) {
    return MarkupPart{std::move(text), bold, italic, size};
}

// Bold and italic are plain switches, so one [/b] ends two [b] and a lone [/b] vanishes. Sizes
// nest: after [size=20]b[/size] the text goes back to 12. They are held between 6 and 32, so 4
// gives 6.0 and 40 gives 32.0, and a comma counts as a decimal point. An opening tag that does not
// fit, such as [B], [size=123] or [size=1 2], stays in the text, and tags with nothing between
// them give no part.
TEST(WordMarkup, PartsReadTagsAsSwitches) {
    struct Case {
        const char* text;
        std::vector<MarkupPart> parts;
    };
    const Case cases[] = {
        {"a[b]b", {part("a"), part("b", true)}},
        {"[/b]x", {part("x")}},
        {"[B]x[/B]", {part("[B]x[/B]")}},
        {"[size=4]a", {part("a", false, false, 6.0)}},
        {"[size=40]a", {part("a", false, false, 32.0)}},
        {"[size=12,5]a", {part("a", false, false, 12.5)}},
        {"[size=9.5]a", {part("a", false, false, 9.5)}},
        {"[size=123]a[/size]b", {part("[size=123]a"), part("b")}},
        {"[size=12]a[size=20]b[/size]c[/size]d",
         {part("a", false, false, 12.0), part("b", false, false, 20.0),
          part("c", false, false, 12.0), part("d")}},
        {"[b][i]x[/b]y[/i]", {part("x", true, true), part("y", false, true)}},
        {"[b][/b][i][/i]", {}},
        {"[b][b]x[/b]y", {part("x", true), part("y")}},
        {"[size=1 2]a", {part("[size=1 2]a")}},
    };
    for (const auto& c : cases) {
        const auto parts = rich_text_parts(c.text);
        // Ends the test on a different count, since the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(parts.size(), c.parts.size()) << c.text;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].text, c.parts[i].text) << c.text;
            EXPECT_EQ(parts[i].bold, c.parts[i].bold) << c.text;
            EXPECT_EQ(parts[i].italic, c.parts[i].italic) << c.text;
            EXPECT_EQ(parts[i].size, c.parts[i].size) << c.text;
        }
    }
}

// With "custom" the name comes from the file: the folder and the last extension go, so
// "Firmen.Schrift.otf" keeps its inner dot. A custom font without a file and a blank name both
// fall back to Arial Narrow. ArialNarrow gains its space, while Times-Roman passes unchanged.
TEST(WordFormat, FontNames) {
    EXPECT_EQ(docx_word_font_name("custom", "Firmen.Schrift.otf"), "Firmen.Schrift");
    EXPECT_EQ(docx_word_font_name("custom", "fonts/a/Haus.ttf"), "Haus");
    EXPECT_EQ(docx_word_font_name("custom", ""), "Arial Narrow");
    EXPECT_EQ(docx_word_font_name("Times-Roman"), "Times-Roman");
    EXPECT_EQ(docx_word_font_name("  "), "Arial Narrow");
    EXPECT_EQ(docx_word_font_name("ArialNarrow"), "Arial Narrow");
}

// The control characters disappear without a trace and the tab stays, while each byte that is not
// valid UTF-8 becomes one U+FFFD (EF BF BD). The encoded surrogate ED A0 80 therefore gives three
// of them and the cut sequence E2 82 gives two.
TEST(WordWriter, TextsXmlCannotHoldAreCleaned) {
    // The first literal is split after its hex escapes because C++ takes as many hex digits as
    // follow: unsplit, the b and the c would become part of the escapes before them.
    const std::pair<std::string, std::string> cases[] = {
        {"a\x01"
         "b\x1f"
         "c",
         "abc"},
        {"tab\tok", "tab\tok"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"surrogate \xED\xA0\x80!", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"emoji \xF0\x9F\x98\x80", "emoji \xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xml_safe_text(in), out) << in;
}

// Each text gets a paragraph of its own, so the paragraph read back at index i belongs to
// texts[i]. Markup characters have to be escaped in the file and come back as typed, not as tags
// or entities.
TEST(WordWriter, HostileTextsReadBack) {
    const std::string long_text(10000, 'x');
    const std::string texts[] = {"<b>&amp; \"quoted\" 'single'",
                                 "emoji \xF0\x9F\x98\x80 ok",
                                 std::string("ctl\x01\x02\x0b"
                                             "end"),
                                 long_text,
                                 "bad \xC3 utf8",
                                 "]]> cdata"};
    DocxDocument doc;
    for (const auto& t : texts) DocxDocument::add_run(doc.add_paragraph(), t);
    const Json back = read_back(doc.save());
    ASSERT_TRUE(back.contains("paragraphs"));
    ASSERT_EQ(back["paragraphs"].size(), std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i)
        EXPECT_EQ(back["paragraphs"][i]["text"], xml_safe_text(texts[i]));
    // The loop above takes its expected text from xml_safe_text and would follow a change there.
    // These fixed values hold on their own that the three control characters are dropped and that
    // 10000 characters arrive uncut.
    EXPECT_EQ(back["paragraphs"][2]["text"], "ctlend");
    EXPECT_EQ(back["paragraphs"][3]["text"].get<std::string>().size(), 10000u);
}

// The logo is 400 by 100 pixels, so its height is a quarter of its width. The 40 mm set here are
// the fallback when the layout's logo width is 0.
zelmo::core::PdfSettings settings_with_layout(Json layout) {
    zelmo::core::PdfSettings s;
    s.id = 1;
    s.logo_data = zelmo::testing::test_png(400, 100, true);
    s.logo_width_mm = 40;
    s.document_options = Json{{"pdf_layout", layout}};
    return s;
}

TEST(WordDocument, LogoWidthAndMargins) {
    struct Case {
        Json layout;
        long cx;
    };
    // Widths are in EMU, 36000 to the millimetre. 5 is raised to 8 mm (288000), 120 is cut to 90
    // mm (3240000) and 50 passes unchanged (1800000). 0 counts as not set and gives the 40 mm of
    // the settings (1440000).
    const Case cases[] = {
        {Json{{"logo", {{"width", 5}}}}, 288000},
        {Json{{"logo", {{"width", 120}}}}, 3240000},
        {Json{{"logo", {{"width", 0}}}}, 1440000},
        {Json{{"logo", {{"width", 50}}}}, 1800000},
    };
    for (const auto& c : cases) {
        auto s = settings_with_layout(c.layout);
        WordDocumentInput in{"Offerte", "OF-2026-0001", "Titel", "Kunde"};
        // The input holds a pointer to the settings, so s has to live until the document has been
        // written.
        in.settings = &s;
        const Json back = read_back(editable_word_document(in));
        ASSERT_TRUE(back.contains("paragraphs"));
        ASSERT_EQ(back["pictures"].size(), 1u) << c.layout.dump();
        EXPECT_EQ(back["pictures"][0]["cx"], c.cx) << c.layout.dump();
        EXPECT_EQ(back["pictures"][0]["cy"], c.cx / 4) << c.layout.dump();
        // An exact line height would cut the logo to one text line.
        EXPECT_EQ(back["paragraphs"][0]["line_rule"], "SINGLE (0)");
    }
    // A tall logo stays within its block's height, else 30 mm, in proportion.
    const std::pair<Json, double> tall[] = {
        {Json{{"logo", {{"width", 34}}}}, 30},
        {Json{{"logo", {{"width", 34}, {"height", 20}}}}, 20},
    };
    // This image is six times as tall as it is wide. At 34 mm wide it would stand 204 mm high, so
    // the height limit decides: 30 mm high makes it 5 mm wide (1080000 by 180000 EMU), and 20 mm
    // high gives 720000 by 120000. The tolerance of 400 EMU, about 0.01 mm, leaves room for
    // rounding.
    for (const auto& [layout, height_mm] : tall) {
        auto s = settings_with_layout(layout);
        s.logo_data = zelmo::testing::test_png(200, 1200, true);
        WordDocumentInput in{"Offerte", "OF-2026-0001", "Titel", "Kunde"};
        in.settings = &s;
        const Json back = read_back(editable_word_document(in));
        ASSERT_EQ(back["pictures"].size(), 1u) << layout.dump();
        EXPECT_NEAR(back["pictures"][0]["cy"].get<double>(), height_mm * 36000, 400)
            << layout.dump();
        EXPECT_NEAR(back["pictures"][0]["cx"].get<double>(), height_mm * 36000 / 6, 400)
            << layout.dump();
    }
    // 12,5 mm = 450000 EMU, 5 gives 8 mm, 60 gives 45 mm; top and bottom 18 mm.
    const std::pair<Json, std::pair<long, long>> margins[] = {
        {Json{{"page_margin_left", "12,5"}, {"page_margin_right", 5}}, {450215, 288036}},
        {Json{{"page_margin_x", 60}}, {1620012, 1620012}},
        {Json::object(), {648005, 648005}},
    };
    for (const auto& [layout, expected] : margins) {
        auto s = settings_with_layout(layout);
        s.logo_data.clear();
        WordDocumentInput in{"Offerte", "OF-1", "Titel", "Kunde"};
        in.settings = &s;
        const Json back = read_back(editable_word_document(in));
        ASSERT_TRUE(back.contains("paragraphs"));
        // The file stores margins in twentieths of a point, and one such step is 635 EMU. 12.5 mm
        // is 708.7 steps; rounded to 709 it reads back as 450215 instead of 450000. The tolerance
        // of 700 therefore allows for one step.
        EXPECT_NEAR(back["sections"][0]["left"].get<double>(), expected.first, 700)
            << layout.dump();
        EXPECT_NEAR(back["sections"][0]["right"].get<double>(), expected.second, 700)
            << layout.dump();
        EXPECT_NEAR(back["sections"][0]["top"].get<double>(), 648005, 700);
    }
}

TEST(WordDocument, QuoteContentAndMarkup) {
    WordDocumentInput in{"Offerte", "OF-2026-0007", "Neubau", "Muster AG"};
    // valid_until is expected in the text just as given here, while created_at below is formatted
    // as 31.01.2025. The upper-case [B] is no tag and has to remain visible.
    in.details = Json{{"valid_until", "2025-03-31"},
                      {"included_text", "[size=12,5]b[/size] und [B]x[/B]"},
                      {"show_acceptance", true}};
    in.items = Json::array({item("Flyer <A5> & Co", 1234.5), item("Plakat", 10, "m2")});
    in.total = 1244.5;
    in.currency = "eur";
    in.created_at = std::chrono::sys_days(std::chrono::year(2025) / 1 / 31);
    const Json back = read_back(editable_word_document(in));
    ASSERT_TRUE(back.contains("paragraphs"));
    const std::string text = all_text(back);
    for (const char* expected :
         {"Offerte", "Offertennummer: OF-2026-0007", "Datum: 31.01.2025", "Gültig bis: 2025-03-31",
          "Muster AG", "Betreff: Neubau", "Flyer <A5> & Co", "Subtotal", "eur", "1'234.50",
          "Zwischentotal exkl. MWST", "Inklusive", "[B]x[/B]",
          "Unterschrift Kunde: _________________________"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // w:sz counts half points, so 12.5 points are stored as 25. The search runs over the runs of
    // all paragraphs, so the test does not depend on where the included text stands.
    bool found_size = false;
    for (const auto& p : back["paragraphs"])
        for (const auto& r : p["runs"])
            if (r["text"] == "b" && r["sz"] == "25") found_size = true;
    EXPECT_TRUE(found_size);
    EXPECT_EQ(back["paragraphs"][0]["style"], "Heading 1");
    EXPECT_EQ(back["styles"]["Normal"]["font"], "Arial Narrow");
    EXPECT_EQ(back["styles"]["Heading 1"]["size"], 22.0);
    EXPECT_EQ(back["styles"]["Heading 1"]["bold"], true);
}

// The conversion throws when a cell is not a JSON string, so a null cell cannot pass for an empty
// text.
std::vector<std::string> row_texts(const Json& table, std::size_t row) {
    return table[row].get<std::vector<std::string>>();
}

// The parameter entry comes first but makes no row and uses up no number: the brochure is position
// 1. Its unit "Stk" from item() is replaced by "Bogen" from the overrides, and its total of 500
// has no column to appear in.
TEST(WordDocument, PlainTableOfADeliveryNote) {
    zelmo::core::PdfSettings s;
    s.document_options = Json{{"classic_position_layout", false}};
    zelmo::core::DeliveryNote note;
    note.number = "LS-1";
    note.details = Json{{"items", Json::array({Json{{"item_kind", "parameter"}, {"name", "P"}},
                                               item("Broschüre A4", 500)})},
                        {"pdf_quantity_unit_overrides", {{"1", "Bogen"}}}};
    const Json back = read_back(editable_word_document(delivery_note_word_input(note, &s)));
    ASSERT_TRUE(back.contains("paragraphs"));
    ASSERT_EQ(back["tables"].size(), 2u);  // party and positions, no summary
    const Json& positions = back["tables"][1];
    EXPECT_EQ(row_texts(positions, 0),
              (std::vector<std::string>{"Position", "Artikel", "Leistung", "Menge", "Status"}));
    EXPECT_EQ(row_texts(positions, 1),
              (std::vector<std::string>{"1", "Produkt", "Broschüre A4", "2 Bogen", "Geliefert"}));
    EXPECT_EQ(back["table_styles"][1], "Table Grid");
    const Json& cells = back["cells"][1];
    for (const auto& cell : cells[0]) {
        EXPECT_EQ(cell["fill"], "f7f8f3");
        for (const auto& bold : cell["bold"]) EXPECT_EQ(bold, true);
    }
    for (const auto& cell : cells[1]) EXPECT_TRUE(cell["fill"].is_null());
    // The text column gives up what the nominal 184 mm exceed the 174 mm text area:
    // 74 mm in twentieths of a point; the others keep theirs (14 mm).
    EXPECT_EQ(cells[1][2]["width"], 4195);
    // A twentieth of a point is 1/1440 inch, so 14 mm give 14 * 1440 / 25.4 = 793.7, rounded to
    // 794. In the same way the 74 mm give 4195.3, rounded to 4195.
    EXPECT_EQ(cells[1][0]["width"], 794);
}

// A row of the positions table as Word reads its page ends.
struct PageRow {
    std::string text;        // the cells' texts, "|" between cells, line breaks as "/"
    bool whole;              // w:cantSplit
    bool keeps;              // every paragraph w:keepNext
    bool widows;             // every paragraph w:widowControl
    bool head;               // w:tblHeader
    std::vector<bool> bold;  // the runs of the second cell
};

// Reads word/document.xml straight from the archive, because the tests need the row and paragraph
// properties that decide where a page may end. The file name is the same at each call; that works
// because the XML is completely in memory before the function returns.
std::vector<PageRow> position_rows(const std::string& bytes) {
    const fs::path dir = temp_dir("zelmo-word-rows");
    write_file(dir / "rows.docx", bytes);
    const std::string xml =
        run_command("unzip -p '" + (dir / "rows.docx").string() + "' word/document.xml");
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    // The first table holds the party, the second the positions. pugixml answers a missing node
    // with an empty one, so a document without a second table gives no rows, which the callers'
    // row count then reports.
    auto table = doc.child("w:document").child("w:body").child("w:tbl").next_sibling("w:tbl");
    std::vector<PageRow> rows;
    for (auto tr : table.children("w:tr")) {
        // The values follow the member order: text, whole, keeps, widows, head, bold. keeps and
        // widows start as true and are cleared by the first paragraph that lacks the property.
        // What counts is that the element is there, as its w:val is not read; a property that is
        // off has to be left out of the file.
        PageRow row{"",   bool(tr.child("w:trPr").child("w:cantSplit")), true,
                    true, bool(tr.child("w:trPr").child("w:tblHeader")), {}};
        std::size_t col = 0;
        for (auto tc : tr.children("w:tc")) {
            if (col++ > 0) row.text += "|";
            for (auto p : tc.children("w:p")) {
                row.keeps = row.keeps && p.child("w:pPr").child("w:keepNext");
                row.widows = row.widows && p.child("w:pPr").child("w:widowControl");
                for (auto r : p.children("w:r")) {
                    // col was already raised for this cell, so 2 means the second one. A run
                    // without w:t, such as a bare line break, adds no entry, which keeps the list
                    // in step with the texts. A missing w:b reads as an empty value and so as not
                    // bold.
                    if (col == 2 && r.child("w:t"))
                        row.bold.push_back(
                            std::string_view(
                                r.child("w:rPr").child("w:b").attribute("w:val").value()) == "1");
                    // Walks the children in file order, so that text and breaks keep their
                    // sequence when one run holds both.
                    for (auto node : r.children()) {
                        if (std::string_view(node.name()) == "w:t") row.text += node.text().get();
                        if (std::string_view(node.name()) == "w:br") row.text += "/";
                    }
                }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Short rows stay whole on their page; a row of four lines or more may go on over a page
// end with two lines at least on each side: its first two lines and its last two are
// rows of their own that stay whole, the first kept with the middle, the middle free.
// The plain table repeats its head on every page.
TEST(WordDocument, TallRowsGoOnOverAPageEndShortRowsStayWhole) {
    Json six = item("Flyer", 10);
    // The bold text runs from L1 to L3 and the cuts fall after L2 and L4, so the middle row begins
    // inside the markup.
    six["description"] = "[b]L1\nL2\nL3[/b]\nL4\nL5\nL6";
    Json four = item("Karten", 20);
    four["description"] = "K1\nK2\nK3\nK4";
    four["description_parameters"] = Json::array({{{"name", "Papier"}, {"value", "P1\nP2\nP3"}}});
    zelmo::core::Quote quote;
    quote.number = "OF-1";
    quote.items = Json::array({six, four});
    quote.total = 30;
    // Without settings the classic layout applies, in which a position is a block of rows closed
    // by its Subtotal.
    const auto rows = position_rows(editable_word_document(quote_word_input(quote, nullptr)));
    struct Expected {
        const char* text;
        bool whole, keeps, widows;
    };
    // Where keeps is false, a page may end after the row. In the first position that is the middle
    // row L3/L4 and the Subtotal, which lets the next position start on a new page. K1 to K4 make
    // two pairs with no middle, so the first pair is not kept with the second and the cut between
    // them is free. The last Subtotal does keep, as it has to stay with what follows the table.
    const Expected expected[] = {
        {"Produkt|Flyer||", true, true, false},
        {"Leistung|L1/L2||", true, true, false},
        {"|L3/L4||", false, false, true},
        {"|L5/L6||", true, true, false},
        {"Auflage|2 Stk||", true, true, false},
        {"Subtotal||Fr.|10.00", true, false, false},
        {"Produkt|Karten||", true, true, false},
        {"Papier|P1/P2/P3||", true, true, false},  // three lines: whole
        {"Leistung|K1/K2||", true, false, false},  // four lines: cut in the middle
        {"|K3/K4||", true, true, false},
        {"Auflage|2 Stk||", true, true, false},
        {"Subtotal||Fr.|20.00", true, true, false},  // with the summary
    };
    // Checked before the loop, which uses r for both lists.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(expected[r].text);
        EXPECT_EQ(rows[r].text, expected[r].text);
        EXPECT_EQ(rows[r].whole, expected[r].whole);
        EXPECT_EQ(rows[r].keeps, expected[r].keeps);
        EXPECT_EQ(rows[r].widows, expected[r].widows);
    }
    // The markup goes on across the cut: L3 is bold, L4 is not.
    EXPECT_EQ(rows[2].bold, (std::vector<bool>{true, false}));
    // python-docx reads the description as one text, the rows apart.
    const Json back = read_back(editable_word_document(quote_word_input(quote, nullptr)));
    ASSERT_TRUE(back.contains("tables"));
    EXPECT_EQ(back["tables"][1][2][1], "L3\nL4");

    zelmo::core::PdfSettings plain;
    plain.document_options = Json{{"classic_position_layout", false}};
    // The quote holds copies of its items, so this change reaches it through the new assignment
    // below. Five lines are cut 2 + 1 + 2: P1/P2, then P3 alone in the free middle, then P4/P5.
    four["description_parameters"][0]["value"] = "P1\nP2\nP3\nP4\nP5";
    quote.items = Json::array({four});
    const auto plain_rows = position_rows(editable_word_document(quote_word_input(quote, &plain)));
    ASSERT_EQ(plain_rows.size(), 5u);
    EXPECT_TRUE(plain_rows[0].head);
    EXPECT_TRUE(plain_rows[0].keeps);
    EXPECT_EQ(plain_rows[2].text, "|Papier|P1/P2||");
    EXPECT_EQ(plain_rows[3].text, "||P3||");
    EXPECT_FALSE(plain_rows[3].whole);
    EXPECT_EQ(plain_rows[4].text, "||P4/P5||");
    for (std::size_t r = 1; r < plain_rows.size(); ++r) EXPECT_FALSE(plain_rows[r].head);
}

TEST(WordDocument, WithoutShownPositions) {
    // The list is not empty, but a parameter entry is not shown as a position, so both layouts
    // have to treat it like an empty one.
    const Json only_parameters = Json::array({Json{{"item_kind", "parameter"}, {"name", "P"}}});
    for (const bool classic : {true, false}) {
        zelmo::core::PdfSettings s;
        s.document_options = Json{{"classic_position_layout", classic}};
        WordDocumentInput in{"Offerte", "OF-1", "T", "K"};
        in.items = only_parameters;
        in.settings = &s;
        const Json back = read_back(editable_word_document(in));
        ASSERT_TRUE(back.contains("paragraphs"));
        const std::string text = all_text(back);
        EXPECT_NE(text.find("Keine Positionen"), std::string::npos) << classic;
        // The classic layout leaves the positions table out altogether and the note stands
        // elsewhere in the text. The plain layout keeps its table and puts the note into the
        // second of five cells, in the row under the head.
        if (classic) {
            EXPECT_EQ(back["tables"].size(), 1u);  // the party table only
        } else {
            EXPECT_EQ(row_texts(back["tables"][1], 1),
                      (std::vector<std::string>{"", "Keine Positionen", "", "", ""}));
        }
    }
}

TEST(WordDocument, ClassicTableRulesAndSizes) {
    WordDocumentInput in{"Offerte", "OF-1", "T", "K"};
    // The size tag covers one word, so the cell has to come back as two runs: 20 points for the
    // tagged word and 11, the size of untagged text, for the rest.
    in.items = Json::array({item("[size=20]Gross[/size] klein", 10)});
    in.total = 10;
    in.currency = "chf";
    const Json back = read_back(editable_word_document(in));
    ASSERT_TRUE(back.contains("paragraphs"));
    const Json& table = back["tables"][1];
    const Json& cells = back["cells"][1];
    const std::size_t last = table.size() - 1;
    // "chf" is shown as "Fr.", whereas the "eur" of the quote test appears as given. The row is
    // found from the end of the table, so further rows within the position would not move the
    // check.
    EXPECT_EQ(row_texts(table, last), (std::vector<std::string>{"Subtotal", "", "Fr.", "10.00"}));
    EXPECT_EQ(cells[last][2]["top"], "6");
    EXPECT_EQ(cells[last][3]["top"], "6");
    // The line above the Subtotal spans the currency and the amount; the label cell has no top
    // border, which reads back as null.
    EXPECT_TRUE(cells[last][0]["top"].is_null());
    EXPECT_EQ(cells[0][1]["sizes"], Json::array({20.0, 11.0}));
    EXPECT_EQ(back["table_styles"][1], "Table Normal");
}

TEST(WordDocument, TypeRulesOfMetaSectionsAndSummary) {
    zelmo::core::Invoice invoice;
    invoice.number = "RE-1";
    invoice.status = "";
    invoice.total = 100;
    const std::string invoice_text =
        all_text(read_back(editable_word_document(invoice_word_input(invoice, nullptr))));
    // An empty status has to drop the label too, so the search is for the label and not for a
    // value.
    EXPECT_EQ(invoice_text.find("Status: "), std::string::npos);
    EXPECT_EQ(invoice_text.find("Unterschrift"), std::string::npos);

    zelmo::core::PdfSettings s;
    // An empty acceptance text takes away the section headed "Annahme" but not the signature line,
    // which the checks below expect to stay.
    s.document_options = Json{{"acceptance_text", ""}};
    WordDocumentInput quote{"Offerte", "OF-1", "T", "K"};
    quote.settings = &s;
    const std::string quote_text = all_text(read_back(editable_word_document(quote)));
    EXPECT_EQ(quote_text.find("Annahme"), std::string::npos);
    EXPECT_NE(quote_text.find("Unterschrift Kunde"), std::string::npos);

    // The work order's tax follows its own details, not the copied quote details.
    zelmo::core::WorkOrder order;
    order.number = "AU-1";
    // The order's own details name no tax mode, so the standard rate applies to the total of 100
    // as a net amount: 8.1 % is 8.10, which makes 108.10. The "not_vat" in the copied details is
    // there to show that it has no effect.
    order.details = Json{{"total", 100}, {"quote_details", {{"tax_mode", "not_vat"}}}};
    const std::string order_text =
        all_text(read_back(editable_word_document(work_order_word_input(order, nullptr))));
    EXPECT_NE(order_text.find("MWST 8.1 %"), std::string::npos) << order_text;
    EXPECT_NE(order_text.find("CHF 108.10"), std::string::npos) << order_text;
}

}  // namespace
