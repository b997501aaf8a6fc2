// Tests of the Word files in LibreOffice: tables fit the text area and blocks keep together.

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
#include "rendering/word/word_document_support.h"

namespace {

using namespace zelmo::rendering::word;
using namespace zelmo::rendering::word::word_document_support;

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
