// Tests of the Word files in LibreOffice: tables fit the text area and blocks keep together.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/rendering/pdf/documents.h"
#include "app/rendering/word/docx_writer.h"
#include "app/rendering/word/word_document.h"
#include "app/rendering/word/word_format.h"
#include "rendering/pdf/pdf_tools.h"
#include "rendering/pdf/worked_example.h"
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

// The tests below need LibreOffice: missing, a test fails under CI and is skipped elsewhere.
#define REQUIRE_SOFFICE()                                                      \
    do {                                                                       \
        if (run_command("command -v soffice").empty()) {                       \
            if (in_ci()) FAIL() << "soffice fehlt (libreoffice-writer-nogui)"; \
            GTEST_SKIP() << "soffice not installed";                           \
        }                                                                      \
    } while (false)

// Writes each (name, Word file) into `dir` as "<name>.docx" and converts them all to
// "<name>.pdf" in one run of LibreOffice, bounded by `seconds`; its exit status and output.
struct OfficeRun {
    int status = 0;
    std::string log;
};
OfficeRun convert_in_office(const fs::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& docx,
                            int seconds) {
    std::string files;
    for (const auto& [name, bytes] : docx) {
        write_file(dir / (name + ".docx"), bytes);
        files += " '" + (dir / (name + ".docx")).string() + "'";
    }
    OfficeRun run;
    run.log = run_command("cd '" + dir.string() + "' && timeout " + std::to_string(seconds) +
                              " soffice -env:UserInstallation=file://" + dir.string() +
                              "/profile --headless --convert-to pdf --outdir '" + dir.string() +
                              "'" + files + " 2>&1",
                          &run.status);
    return run;
}

// The same for documents with a `name` and a Word `input`.
template <class Docs>
OfficeRun convert_documents_in_office(const fs::path& dir, const Docs& docs, int seconds) {
    std::vector<std::pair<std::string, std::string>> docx;
    for (const auto& doc : docs) docx.emplace_back(doc.name, editable_word_document(doc.input));
    return convert_in_office(dir, docx, seconds);
}

TEST(WordDocument, TablesFitTheTextAreaFlushWithTheParagraphs) {
    REQUIRE_SOFFICE();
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
    std::vector<std::pair<std::string, std::string>> docx;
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
        docx.emplace_back(c.name, bytes);
    }
    const auto [status, log] = convert_in_office(dir, docx, 180);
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
    REQUIRE_SOFFICE();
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
    std::vector<std::pair<std::string, std::string>> docx;
    for (const auto& [name, input] : docs) docx.emplace_back(name, editable_word_document(input));
    const auto [status, log] = convert_in_office(dir, docx, 180);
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
    REQUIRE_SOFFICE();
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
    const auto [status, log] = convert_documents_in_office(dir, docs, 300);
    // The properties Word itself reads.
    const std::string xml =
        run_command("unzip -p '" + (dir / "note-14.docx").string() + "' word/document.xml");
    for (const char* property : {"<w:keepNext/>", "<w:keepLines/>", "<w:cantSplit/>"})
        EXPECT_NE(xml.find(property), std::string::npos) << property;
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
    REQUIRE_SOFFICE();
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
    const auto [status, log] = convert_documents_in_office(dir, docs, 300);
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

// Short lines that each take one line of a table cell.
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += (i > 1 ? "\n" : "") + std::string("Zeile ") + std::to_string(i) +
                ": Papier 135 g/m² matt";
    return text;
}

// The runs of "Zeile n:" lines as LibreOffice set them: for each run (a text that starts
// again at 1) the page of each of its lines.
std::vector<std::vector<int>> line_runs(const std::vector<zelmo::testing::Word>& words) {
    std::vector<std::vector<int>> runs;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i].text != "Zeile") continue;
        const std::string& number = words[i + 1].text;
        if (number.empty() || number.back() != ':') continue;
        const int n = std::atoi(number.c_str());
        if (n == 1 || runs.empty()) runs.emplace_back();
        runs.back().push_back(words[i].page);
    }
    return runs;
}

// A position taller than the room left on page 1 begins there and goes on over the page,
// as in the PDF: in LibreOffice page 1 holds the position's first lines, every line is
// set, a text cut by a page end has at least two lines on each side, and the Word file
// takes at most one page more than the PDF. Classic and plain tables, priced and status.
TEST(WordDocument, ATallPositionBeginsOnPageOneAndGoesOn) {
    REQUIRE_SOFFICE();
    struct Doc {
        std::string name;
        int lines;
        std::size_t texts;  // how many "Zeile" texts the document prints
        WordDocumentInput input;
        int pdf_pages;
    };
    std::vector<Doc> docs;
    std::vector<std::unique_ptr<zelmo::core::PdfSettings>> kept;
    for (int lines : {45, 100}) {
        for (int positions : {1, 4}) {
            for (const char* layout : {"classic", "plain", "status"}) {
                const std::string shape = std::string(layout) + "-" + std::to_string(lines) + "-" +
                                          std::to_string(positions);
                auto& s = *kept.emplace_back(
                    std::make_unique<zelmo::core::PdfSettings>(zelmo::testing::example_settings()));
                s.document_options["classic_position_layout"] = std::string(layout) == "classic";
                Json items = zelmo::testing::example_items(positions);
                // The first shown position, and with four positions the second one too.
                for (std::size_t tall = 1; tall <= (positions == 4 ? 2u : 1u); ++tall) {
                    items[tall]["description"] = numbered_lines(lines);
                    items[tall]["description_parameters"] =
                        Json::array({{{"name", "Ausführung"}, {"value", numbered_lines(lines)}}});
                }
                const std::size_t talls = positions == 4 ? 2 : 1;
                if (std::string(layout) == "status") {
                    zelmo::core::WorkOrder w = zelmo::testing::example_work_order();
                    w.details["items"] = items;
                    docs.push_back(
                        {"order-" + shape, lines, talls, work_order_word_input(w, &s),
                         zelmo::testing::PdfFile(zelmo::rendering::pdf::work_order_pdf(w, &s))
                             .pages()});
                } else {
                    zelmo::core::Quote q = zelmo::testing::example_quote(positions);
                    q.items = items;
                    // The classic table prints the description beside the parameter.
                    const std::size_t texts = std::string(layout) == "classic" ? 2 * talls : talls;
                    docs.push_back(
                        {"quote-" + shape, lines, texts, quote_word_input(q, &s),
                         zelmo::testing::PdfFile(zelmo::rendering::pdf::quote_pdf(q, &s)).pages()});
                }
            }
        }
    }
    const fs::path dir = temp_dir("zelmo-word-tall");
    const auto [status, log] = convert_documents_in_office(dir, docs, 300);
    ASSERT_EQ(status, 0) << log;
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.name);
        const zelmo::testing::PdfFile pdf(zelmo::testing::read_all(dir / (doc.name + ".pdf")));
        const auto words = pdf.words();
        ASSERT_FALSE(words.empty()) << log;
        const auto product = pdf.word("Produkt");
        ASSERT_TRUE(product);
        EXPECT_EQ(product->page, 1) << "page 1 holds the header alone";
        const auto runs = line_runs(words);
        ASSERT_EQ(runs.size(), doc.texts);
        EXPECT_EQ(runs.front().front(), 1) << "the position's first line is not on page 1";
        for (const auto& run : runs) {
            EXPECT_EQ(run.size(), static_cast<std::size_t>(doc.lines)) << "lines are lost";
            // Where a page end cuts the text, two lines at least stand on each side.
            std::map<int, int> per_page;
            for (int page : run) ++per_page[page];
            if (per_page.size() < 2) continue;
            for (const auto& [page, count] : per_page) {
                EXPECT_GE(count, 2) << "page " << page << " holds " << count << " line";
            }
        }
        EXPECT_LE(pdf.pages(), doc.pdf_pages + 1) << "the PDF has " << doc.pdf_pages;
    }
    // The first pages of the classic quote as LibreOffice shows them, for a look.
    const auto artifacts =
        fs::path(ZELMO_SOURCE_RESOURCE_DIR).parent_path() / "tests" / "e2e" / "artifacts";
    fs::create_directories(artifacts);
    run_command("pdftoppm -r 50 -png -f 1 -l 2 '" + (dir / "quote-classic-100-4.pdf").string() +
                "' '" + (artifacts / "word-quote-tall").string() + "'");
}

}  // namespace
