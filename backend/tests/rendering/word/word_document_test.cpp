#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/rendering/word/docx_writer.h"
#include "app/rendering/word/word_document.h"
#include "app/rendering/word/word_format.h"
#include "rendering/pdf/pdf_tools.h"

namespace {

using namespace zelmo::rendering::word;
namespace fs = std::filesystem;

std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

fs::path temp_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// python-docx's view of the file; fails the test when it cannot read it.
Json read_back(const std::string& bytes) {
    static const fs::path dir = temp_dir("zelmo-word-read");
    static int counter = 0;
    const fs::path file = dir / ("doc" + std::to_string(++counter) + ".docx");
    write_file(file, bytes);
    int status = 0;
    const std::string out = run_command("/usr/bin/python3 " ZELMO_SOURCE_RESOURCE_DIR
                                        "/tests/rendering/word/read_docx.py '" +
                                            file.string() + "' 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    if (status != 0) return Json::object();
    return Json::parse(out);
}

std::string all_text(const Json& doc) {
    std::string text;
    for (const auto& p : doc["paragraphs"]) text += p["text"].get<std::string>() + "\n";
    for (const auto& t : doc["tables"])
        for (const auto& row : t)
            for (const auto& cell : row) text += cell.get<std::string>() + "\n";
    return text;
}

Json item(std::string title, double total, std::string unit = "Stk") {
    return Json{{"item_kind", "article"}, {"product_id", 1}, {"name", title},
                {"description", ""},      {"quantity", 2},   {"unit_label", unit},
                {"line_total", total}};
}

MarkupPart part(std::string text, bool bold = false, bool italic = false,
                std::optional<double> size = std::nullopt) {
    return MarkupPart{std::move(text), bold, italic, size};
}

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
        ASSERT_EQ(parts.size(), c.parts.size()) << c.text;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].text, c.parts[i].text) << c.text;
            EXPECT_EQ(parts[i].bold, c.parts[i].bold) << c.text;
            EXPECT_EQ(parts[i].italic, c.parts[i].italic) << c.text;
            EXPECT_EQ(parts[i].size, c.parts[i].size) << c.text;
        }
    }
}

TEST(WordFormat, FontNames) {
    EXPECT_EQ(docx_word_font_name("custom", "Firmen.Schrift.otf"), "Firmen.Schrift");
    EXPECT_EQ(docx_word_font_name("custom", "fonts/a/Haus.ttf"), "Haus");
    EXPECT_EQ(docx_word_font_name("custom", ""), "Arial Narrow");
    EXPECT_EQ(docx_word_font_name("Times-Roman"), "Times-Roman");
    EXPECT_EQ(docx_word_font_name("  "), "Arial Narrow");
    EXPECT_EQ(docx_word_font_name("ArialNarrow"), "Arial Narrow");
}

TEST(WordWriter, TextsXmlCannotHoldAreCleaned) {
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
    EXPECT_EQ(back["paragraphs"][2]["text"], "ctlend");
    EXPECT_EQ(back["paragraphs"][3]["text"].get<std::string>().size(), 10000u);
}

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
    const Case cases[] = {
        {Json{{"logo", {{"width", 5}}}}, 288000},
        {Json{{"logo", {{"width", 120}}}}, 3240000},
        {Json{{"logo", {{"width", 0}}}}, 1440000},
        {Json{{"logo", {{"width", 50}}}}, 1800000},
    };
    for (const auto& c : cases) {
        auto s = settings_with_layout(c.layout);
        WordDocumentInput in{"Offerte", "OF-2026-0001", "Titel", "Kunde"};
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
        EXPECT_NEAR(back["sections"][0]["left"].get<double>(), expected.first, 700)
            << layout.dump();
        EXPECT_NEAR(back["sections"][0]["right"].get<double>(), expected.second, 700)
            << layout.dump();
        EXPECT_NEAR(back["sections"][0]["top"].get<double>(), 648005, 700);
    }
}

TEST(WordDocument, QuoteContentAndMarkup) {
    WordDocumentInput in{"Offerte", "OF-2026-0007", "Neubau", "Muster AG"};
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

std::vector<std::string> row_texts(const Json& table, std::size_t row) {
    return table[row].get<std::vector<std::string>>();
}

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
    EXPECT_EQ(cells[1][0]["width"], 794);
}

TEST(WordDocument, WithoutShownPositions) {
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
    in.items = Json::array({item("[size=20]Gross[/size] klein", 10)});
    in.total = 10;
    in.currency = "chf";
    const Json back = read_back(editable_word_document(in));
    ASSERT_TRUE(back.contains("paragraphs"));
    const Json& table = back["tables"][1];
    const Json& cells = back["cells"][1];
    const std::size_t last = table.size() - 1;
    EXPECT_EQ(row_texts(table, last), (std::vector<std::string>{"Subtotal", "", "Fr.", "10.00"}));
    EXPECT_EQ(cells[last][2]["top"], "6");
    EXPECT_EQ(cells[last][3]["top"], "6");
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
    EXPECT_EQ(invoice_text.find("Status: "), std::string::npos);
    EXPECT_EQ(invoice_text.find("Unterschrift"), std::string::npos);

    zelmo::core::PdfSettings s;
    s.document_options = Json{{"acceptance_text", ""}};
    WordDocumentInput quote{"Offerte", "OF-1", "T", "K"};
    quote.settings = &s;
    const std::string quote_text = all_text(read_back(editable_word_document(quote)));
    EXPECT_EQ(quote_text.find("Annahme"), std::string::npos);
    EXPECT_NE(quote_text.find("Unterschrift Kunde"), std::string::npos);

    // The work order's tax follows its own details, not the copied quote details.
    zelmo::core::WorkOrder order;
    order.number = "AU-1";
    order.details = Json{{"total", 100}, {"quote_details", {{"tax_mode", "not_vat"}}}};
    const std::string order_text =
        all_text(read_back(editable_word_document(work_order_word_input(order, nullptr))));
    EXPECT_NE(order_text.find("MWST 8.1 %"), std::string::npos) << order_text;
    EXPECT_NE(order_text.find("CHF 108.10"), std::string::npos) << order_text;
}

// The four types open in LibreOffice, which converts them to PDF with their texts.
// Sum of the cell widths of one table row, in millimetres.
double row_width_mm(const Json& row) {
    double twips = 0;
    for (const auto& cell : row) twips += cell["width"].get<double>();
    return twips / 1440.0 * 25.4;
}

TEST(WordDocument, TablesFitTheTextAreaFlushWithTheParagraphs) {
    if (run_command("command -v soffice").empty()) {
        if (in_ci()) FAIL() << "soffice fehlt (libreoffice-writer-nogui)";
        GTEST_SKIP() << "soffice not installed";
    }
    struct Case {
        const char* name;
        Json layout;
        double left, right;
        bool classic;
    };
    const Case cases[] = {
        {"classic", Json::object(), 18, 18, true},
        {"narrow", Json{{"page_margin_left", 12}, {"page_margin_right", 30}}, 12, 30, true},
        {"plain", Json::object(), 18, 18, false},
        {"wide", Json{{"page_margin_x", 8}}, 8, 8, false},
    };
    const fs::path dir = temp_dir("zelmo-word-tables");
    std::string files;
    for (const auto& c : cases) {
        zelmo::core::PdfSettings s;
        s.document_options = Json{{"pdf_layout", c.layout},
                                  {"classic_position_layout", c.classic},
                                  {"show_position_table_header", true},
                                  {"provider_name", "Druckerei Muster AG"}};
        zelmo::core::Quote quote;
        quote.number = "OF-2026-0001";
        quote.customer = "Kundin";
        quote.items = Json::array({item("Broschüre", 500), item("Karten", 120)});
        quote.total = 620;
        const std::string bytes = editable_word_document(quote_word_input(quote, &s));
        const Json back = read_back(bytes);
        ASSERT_TRUE(back.contains("cells"));
        const double text_width = 210 - c.left - c.right;
        // Party table 120 mm as it is; the positions and the summary at most the text area.
        EXPECT_NEAR(row_width_mm(back["cells"][0][0]), 120, 0.1) << c.name;
        for (std::size_t t = 1; t < back["cells"].size(); ++t) {
            const double width = row_width_mm(back["cells"][t][0]);
            EXPECT_LE(width, text_width + 0.1) << c.name << " table " << t;
            if (text_width < 184) {
                EXPECT_NEAR(width, text_width, 0.1) << c.name << " table " << t;
            }
        }
        write_file(dir / (std::string(c.name) + ".docx"), bytes);
        files += " '" + (dir / (std::string(c.name) + ".docx")).string() + "'";
    }
    int status = 0;
    const std::string log = run_command(
        "cd '" + dir.string() + "' && timeout 180 soffice -env:UserInstallation=file://" +
            dir.string() + "/profile --headless --convert-to pdf --outdir '" + dir.string() + "'" +
            files + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zelmo::testing::PdfFile pdf(
            zelmo::testing::read_all(dir / (std::string(c.name) + ".pdf")));
        const auto words = pdf.words();
        ASSERT_FALSE(words.empty());
        // The heading, the party table, the positions and the summary start on one line.
        for (const std::string first : {"Offerte", "Druckerei", "Zwischentotal"}) {
            const auto w = pdf.word(first, 1);
            ASSERT_TRUE(w) << first;
            EXPECT_NEAR(w->x_min, c.left, 0.6) << first;
        }
        const auto position = pdf.word(c.classic ? "Produkt" : "Position", 1);
        ASSERT_TRUE(position);
        EXPECT_NEAR(position->x_min, c.left, 0.6);
        for (const auto& w : words) EXPECT_LE(w.x_max, 210 - c.right + 0.6) << w.text;
    }
    // The first page of the classic quote as LibreOffice shows it, for a look.
    const auto artifacts =
        fs::path(ZELMO_SOURCE_RESOURCE_DIR).parent_path() / "tests" / "e2e" / "artifacts";
    fs::create_directories(artifacts);
    run_command("pdftoppm -r 60 -png -f 1 -l 1 -singlefile '" + (dir / "classic.pdf").string() +
                "' '" + (artifacts / "word-quote-classic").string() + "'");
    EXPECT_TRUE(fs::exists(artifacts / "word-quote-classic.png"));
}

TEST(WordDocument, FourTypesConvertInLibreOffice) {
    if (run_command("command -v soffice").empty()) {
        if (in_ci()) FAIL() << "soffice fehlt (libreoffice-writer-nogui)";
        GTEST_SKIP() << "soffice not installed";
    }
    const Json items = Json::array({item("Broschüre A4", 500), item("Visitenkarten", 120)});
    zelmo::core::Quote quote;
    quote.number = "OF-2026-0001";
    quote.items = items;
    quote.total = 620;
    quote.details = Json{{"included_text", "Gestaltung [b]inklusive[/b]"}};
    zelmo::core::PdfSettings with_logo;
    with_logo.logo_data = zelmo::testing::test_png(400, 100, true);
    zelmo::core::Invoice invoice;
    invoice.number = "RE-2026-0002";
    invoice.total = 620;
    invoice.details = Json{{"items", items}, {"quote_number", "OF-2026-0001"}};
    zelmo::core::WorkOrder order;
    order.number = "AU-2026-0003";
    order.details = Json{{"items", items}, {"total", 620}, {"internal_notes", "Papier bestellen"}};
    zelmo::core::DeliveryNote note;
    note.number = "LS-2026-0004";
    note.details = Json{{"items", items}};
    const std::pair<std::string, WordDocumentInput> docs[] = {
        {"quote", quote_word_input(quote, &with_logo)},
        {"invoice", invoice_word_input(invoice, nullptr)},
        {"work_order", work_order_word_input(order, nullptr)},
        {"delivery_note", delivery_note_word_input(note, nullptr)},
    };
    const std::vector<std::vector<std::string>> expected = {
        {"Offerte", "Offertennummer: OF-2026-0001", "Broschüre A4", "Total inkl. MWST", "Inklusive",
         "Annahme"},
        {"Rechnung", "Rechnungsnummer: RE-2026-0002", "Status: Offen",
         "Referenz Offerte: OF-2026-0001", "Visitenkarten"},
        {"Zavovez", "Zavovezsnummer: AU-2026-0003", "Interne Notizen", "Papier bestellen",
         "Subtotal"},
        {"Lieferschein", "Lieferscheinnummer: LS-2026-0004", "Geliefert", "Unterschrift Kunde"},
    };
    const fs::path dir = temp_dir("zelmo-word-office");
    std::string files;
    for (const auto& [name, input] : docs) {
        write_file(dir / (name + ".docx"), editable_word_document(input));
        files += " '" + (dir / (name + ".docx")).string() + "'";
    }
    int status = 0;
    const std::string log = run_command(
        "cd '" + dir.string() + "' && timeout 180 soffice -env:UserInstallation=file://" +
            dir.string() + "/profile --headless --convert-to pdf --outdir '" + dir.string() + "'" +
            files + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;
    for (std::size_t i = 0; i < std::size(docs); ++i) {
        const fs::path pdf = dir / (docs[i].first + ".pdf");
        ASSERT_TRUE(fs::exists(pdf)) << log;
        const std::string text = run_command("pdftotext -layout '" + pdf.string() + "' -");
        if (i == 0) {  // the logo reaches the page
            const std::string images = run_command("pdfimages -list '" + pdf.string() + "'");
            EXPECT_NE(images.find(" 400   100 "), std::string::npos) << images;
        }
        for (const auto& e : expected[i])
            EXPECT_NE(text.find(e), std::string::npos) << docs[i].first << ": " << e << "\n"
                                                       << text;
    }
}

struct OfficeWord {
    std::string text;
    int page;
    double y_max = 0;  // millimetres from the page's top
};

// The words of a PDF in reading order, with their pages (pdftotext -bbox).
std::vector<OfficeWord> office_words(const fs::path& pdf) {
    const std::string html = run_command("pdftotext -bbox '" + pdf.string() + "' - 2>/dev/null");
    std::vector<OfficeWord> words;
    int page = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t next_page = html.find("<page ", at);
        const std::size_t next_word = html.find("<word ", at);
        if (next_word == std::string::npos) break;
        if (next_page != std::string::npos && next_page < next_word) {
            ++page;
            at = next_page + 1;
            continue;
        }
        const std::size_t open = html.find('>', next_word) + 1;
        const std::size_t y = html.find("yMax=\"", next_word) + 6;
        words.push_back({html.substr(open, html.find("</word>", open) - open), page,
                         std::stod(html.substr(y, html.find('"', y) - y)) * 25.4 / 72});
        at = open;
    }
    return words;
}

int page_of(const std::vector<OfficeWord>& words, const std::string& text, bool last = false) {
    int page = 0;
    for (const auto& w : words) {
        if (w.text != text) continue;
        page = w.page;
        if (!last) break;
    }
    return page;
}

// Where the page ends falls on the blocks, LibreOffice keeps them: a heading with its
// text, the signature lines with the block before them, the summary with the last
// position, whatever the number of positions.
TEST(WordDocument, BlocksStayTogetherAcrossPageEnds) {
    if (run_command("command -v soffice").empty()) {
        if (in_ci()) FAIL() << "soffice fehlt (libreoffice-writer-nogui)";
        GTEST_SKIP() << "soffice not installed";
    }
    auto items = [](int count) {
        Json list = Json::array();
        for (int i = 1; i <= count; ++i) list.push_back(item("Flyer " + std::to_string(i), 10));
        return list;
    };
    const Json quoted = {{"delivery_terms",
                          "Lieferung ab Werk\nMontage vor Ort\nAbholung "
                          "nach Absprache"}};
    struct Doc {
        std::string name, type;
        WordDocumentInput input;
    };
    std::vector<Doc> docs;
    for (int n = 14; n <= 44; n += 2) {
        zelmo::core::DeliveryNote note;
        note.number = "LS-" + std::to_string(n);
        note.details = Json{{"items", items(n)}, {"quote_details", quoted}};
        docs.push_back({"note-" + std::to_string(n), "delivery_note",
                        delivery_note_word_input(note, nullptr)});
        zelmo::core::WorkOrder order;
        order.number = "AU-" + std::to_string(n);
        order.details = Json{{"items", items(n)},
                             {"quote_details", quoted},
                             {"internal_notes", "Papier bestellen\nFarbprofil prüfen"}};
        docs.push_back(
            {"order-" + std::to_string(n), "work_order", work_order_word_input(order, nullptr)});
    }
    for (int n = 4; n <= 16; n += 2) {
        zelmo::core::Invoice invoice;
        invoice.number = "RE-" + std::to_string(n);
        invoice.total = 10.0 * n;
        invoice.details = Json{{"items", items(n)}};
        docs.push_back(
            {"invoice-" + std::to_string(n), "invoice", invoice_word_input(invoice, nullptr)});
    }
    const fs::path dir = temp_dir("zelmo-word-keep");
    std::string files;
    for (const auto& doc : docs) {
        const std::string bytes = editable_word_document(doc.input);
        write_file(dir / (doc.name + ".docx"), bytes);
        files += " '" + (dir / (doc.name + ".docx")).string() + "'";
    }
    // The properties Word itself reads.
    const std::string xml =
        run_command("unzip -p '" + (dir / "note-14.docx").string() + "' word/document.xml");
    for (const char* property : {"<w:keepNext/>", "<w:keepLines/>", "<w:cantSplit/>"})
        EXPECT_NE(xml.find(property), std::string::npos) << property;
    int status = 0;
    const std::string log = run_command(
        "cd '" + dir.string() + "' && timeout 300 soffice -env:UserInstallation=file://" +
            dir.string() + "/profile --headless --convert-to pdf --outdir '" + dir.string() + "'" +
            files + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;
    int page_ends = 0;
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.name);
        const auto words = office_words(dir / (doc.name + ".pdf"));
        ASSERT_FALSE(words.empty()) << log;
        const int pages = words.back().page;
        if (pages > 1) ++page_ends;
        if (doc.type == "delivery_note") {
            // The three lines on one page, with the terms before them.
            const int signature = page_of(words, "Unterschrift");
            EXPECT_EQ(page_of(words, "Ort"), signature);
            EXPECT_EQ(page_of(words, "Abholung"), signature);
            EXPECT_EQ(page_of(words, "Liefer-"), page_of(words, "Lieferung"));
        } else if (doc.type == "work_order") {
            EXPECT_EQ(page_of(words, "Ausführung"), page_of(words, "Lieferung"));
            EXPECT_EQ(page_of(words, "Ausführung"), page_of(words, "Abholung"));
            EXPECT_EQ(page_of(words, "Notizen"), page_of(words, "Papier"));
        } else {
            // The summary on one page, with the last position.
            const int summary = page_of(words, "Zwischentotal");
            EXPECT_EQ(page_of(words, "Total", true), summary);
            EXPECT_EQ(page_of(words, "Subtotal", true), summary);
        }
    }
    // The shapes reach over a page end.
    EXPECT_GT(page_ends, 10);
}

// Long closing texts in LibreOffice: a heading stands on the page of its text's first
// line, page 1 is not left half empty, and the closing is kept together only where it
// fits a page (then the acceptance heading stands with the signature lines).
TEST(WordDocument, LongClosingTextsLeaveNoPageOfHeadingsAlone) {
    if (run_command("command -v soffice").empty()) {
        if (in_ci()) FAIL() << "soffice fehlt (libreoffice-writer-nogui)";
        GTEST_SKIP() << "soffice not installed";
    }
    auto lines = [](const std::string& stem, int count) {
        std::string text;
        for (int i = 1; i <= count; ++i)
            text += (i > 1 ? "\n" : "") + stem + " " + std::to_string(i) + ": Papier matt";
        return text;
    };
    struct Doc {
        std::string name;
        int lines;
        std::string heading, first;  // the long text's heading and its first word
        WordDocumentInput input;
    };
    std::vector<Doc> docs;
    const Json items = Json::array({item("Broschüre A4", 500), item("Visitenkarten", 120)});
    for (int n : {30, 40, 50, 70, 90, 120}) {
        for (const char* key : {"acceptance_text", "terms_text"}) {
            zelmo::core::Quote quote;
            quote.number = "OF-" + std::to_string(n);
            quote.items = items;
            quote.total = 620;
            quote.details = Json{{"terms_text", "AGB-Hinweis: Es gelten unsere Bedingungen."},
                                 {"acceptance_text", "Zusage: Ich akzeptiere die Offerte."}};
            quote.details[key] = lines(std::string(key) == "terms_text" ? "AGB" : "Zusage", n);
            const bool terms = std::string(key) == "terms_text";
            docs.push_back({"quote-" + std::string(key) + "-" + std::to_string(n), n,
                            terms ? "Bedingungen" : "Annahme", terms ? "AGB" : "Zusage",
                            quote_word_input(quote, nullptr)});
        }
        zelmo::core::WorkOrder order;
        order.number = "AU-" + std::to_string(n);
        order.details =
            Json{{"items", items}, {"total", 620}, {"internal_notes", lines("Notiz", n)}};
        docs.push_back({"order-" + std::to_string(n), n, "Notizen", "Notiz",
                        work_order_word_input(order, nullptr)});
    }
    const fs::path dir = temp_dir("zelmo-word-closing");
    std::string files;
    for (const auto& doc : docs) {
        write_file(dir / (doc.name + ".docx"), editable_word_document(doc.input));
        files += " '" + (dir / (doc.name + ".docx")).string() + "'";
    }
    int status = 0;
    const std::string log = run_command(
        "cd '" + dir.string() + "' && timeout 300 soffice -env:UserInstallation=file://" +
            dir.string() + "/profile --headless --convert-to pdf --outdir '" + dir.string() + "'" +
            files + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.name);
        const auto words = office_words(dir / (doc.name + ".pdf"));
        ASSERT_FALSE(words.empty()) << log;
        const int heading = page_of(words, doc.heading);
        EXPECT_EQ(heading, page_of(words, doc.first)) << "the heading stands without its text";
        // A closing taller than a page begins on page 1 and fills it; a shorter one moves
        // on whole with the end of the block before it, as in the PDF.
        double page_one_bottom = 0;
        for (const auto& w : words)
            if (w.page == 1) page_one_bottom = std::max(page_one_bottom, w.y_max);
        if (doc.lines >= 50) {
            EXPECT_GT(page_one_bottom, 180) << "page 1 is left half empty";
        }
        for (int page = 1; page <= words.back().page; ++page) {
            bool text = false;
            for (const auto& w : words)
                if (w.page == page && w.text != "Bedingungen" && w.text != "Annahme" &&
                    w.text != "Interne" && w.text != "Notizen")
                    text = true;
            EXPECT_TRUE(text) << "page " << page << " holds headings alone";
        }
        if (doc.name.rfind("quote-acceptance", 0) == 0) {
            // The signature lines with the acceptance text's end.
            EXPECT_EQ(page_of(words, "Unterschrift"), page_of(words, doc.first, true));
            if (doc.lines <= 40) {
                EXPECT_EQ(page_of(words, "Annahme"), page_of(words, "Unterschrift"));
            }
        }
    }
}

}  // namespace
