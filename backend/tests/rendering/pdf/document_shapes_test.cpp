#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/rendering/pdf/documents.h"
#include "app/rendering/pdf/header.h"
#include "rendering/pdf/layout_checker.h"
#include "rendering/pdf/worked_example.h"

// The four documents over generated shapes: 0 to 60 positions, every logo place, with
// and without the bill page, with short and with long texts. Page 1 holds the first
// position whenever it fits there, no page holds only the closing, nothing overlaps.
namespace zelmo::rendering::pdf {
namespace {

using zelmo::testing::LayoutCheck;
using zelmo::testing::PdfFile;
using zelmo::testing::Word;

std::string lines(const std::string& stem, int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        if (i > 1) text += '\n';
        text += stem + " " + std::to_string(i) +
                ": Papier, Druck und Weiterverarbeitung nach "
                "Vorlage, Lieferung frei Haus";
    }
    return text;
}

struct Logo {
    const char* name;
    const char* position;  // nullptr: the example's own block at the top right
    int width, height;     // pixels
};
const Logo LOGOS[] = {
    {"own block", nullptr, 900, 240},
    {"top left", "top_left", 900, 240},
    {"top centre", "top_center", 600, 600},
    {"top right", "top_right", 900, 240},
    {"tall, top right", "top_right", 200, 1200},
    {"tall, own block", nullptr, 200, 1200},
};

core::PdfSettings settings_for(const Logo& logo, bool bill, bool long_texts) {
    core::PdfSettings s =
        bill ? zelmo::testing::example_bill_settings() : zelmo::testing::example_settings();
    s.logo_data = zelmo::testing::test_png(logo.width, logo.height, true);
    if (logo.position != nullptr) {
        s.document_options.erase("pdf_layout");
        s.logo_position = logo.position;
    }
    if (long_texts) {
        s.document_options["provider_address"] = lines("Anbieter", 4);
        s.document_options["delivery_terms"] = lines("Lieferung", 8);
    }
    return s;
}

Json long_details(Json details) {
    details["customer_address"] = lines("Adresse", 5);
    for (const char* key : {"included_text", "excluded_text", "payment_terms", "terms_text"})
        details[key] = lines(key, 5);
    details["acceptance_text"] = lines("Annahme", 9);
    details["delivery_terms"] = lines("Ausführung", 9);
    return details;
}

struct Rendered {
    std::string bytes;
    bool classic;  // the priced table: a position ends with its "Subtotal"
};

Rendered render(const std::string& type, int positions, const core::PdfSettings& s,
                bool long_texts) {
    Json items = zelmo::testing::example_items(positions);
    if (long_texts && positions >= 2) items[2]["name"] = lines("Artikel", 3);
    if (type == "quote") {
        core::Quote q = zelmo::testing::example_quote(positions);
        q.items = items;
        if (long_texts) q.details = long_details(q.details);
        return {quote_pdf(q, &s), true};
    }
    if (type == "invoice") {
        core::Invoice invoice = zelmo::testing::example_invoice(positions);
        invoice.details["items"] = items;
        if (long_texts) invoice.details["customer_address"] = lines("Adresse", 5);
        return {invoice_pdf(invoice, &s), true};
    }
    if (type == "work_order") {
        core::WorkOrder w = zelmo::testing::example_work_order();
        w.details["items"] = items;
        if (long_texts) {
            w.details["quote_details"] = long_details(w.details["quote_details"]);
            w.details["internal_notes"] = lines("Notiz", 8);
        }
        return {work_order_pdf(w, &s), false};
    }
    core::DeliveryNote d = zelmo::testing::example_delivery_note();
    d.details["items"] = items;
    if (long_texts) d.details["quote_details"] = long_details(d.details["quote_details"]);
    return {delivery_note_pdf(d, &s, std::chrono::year{2026} / 3 / 24), false};
}

// For the eye: the pages as PNG in tests/e2e/artifacts.
void save_pages(const PdfFile& pdf, const std::string& name) {
    const auto artifacts = std::filesystem::path(ZELMO_SOURCE_RESOURCE_DIR).parent_path() /
                           "tests" / "e2e" / "artifacts";
    std::filesystem::create_directories(artifacts);
    zelmo::testing::run_tool("pdftoppm -r 40 -png " + pdf.path() + " " +
                             (artifacts / name).string());
}

const Word* first(const std::vector<Word>& words, const std::string& text, int page = 0) {
    for (const Word& w : words)
        if (w.text == text && (page == 0 || w.page == page)) return &w;
    return nullptr;
}

TEST(DocumentShapes, FirstPositionOnPageOneNoClosingAloneNothingOverlaps) {
    const int counts[] = {0, 1, 2, 5, 8, 9, 12, 20, 28, 30, 40, 60};
    int index = 0;
    for (const std::string type : {"quote", "invoice", "work_order", "delivery_note"}) {
        for (int positions : counts) {
            for (bool long_texts : {false, true}) {
                const Logo& logo = LOGOS[index % std::size(LOGOS)];
                const bool bill = type == "invoice" && (index / 2) % 2 == 0;
                ++index;
                SCOPED_TRACE(type + ", " + std::to_string(positions) + " positions, logo " +
                             logo.name + (bill ? ", bill" : "") + (long_texts ? ", long" : ""));
                const core::PdfSettings s = settings_for(logo, bill, long_texts);
                const Rendered rendered = render(type, positions, s, long_texts);
                const PdfFile pdf(rendered.bytes);
                const int pages = pdf.pages();
                LayoutCheck check;
                if (bill) check.free_pages = {pages};
                if (!rendered.classic) check.position_last = "Produkt";
                auto faults = zelmo::testing::layout_faults(pdf, check);
                // A table of one position that fits page 1 stays there, even when the
                // closing then goes on alone.
                if (positions == 1) {
                    std::erase_if(faults, [](const std::string& f) {
                        return f.rfind("a page holding only the closing", 0) == 0;
                    });
                }
                for (std::size_t i = 0; i < faults.size() && i < 5; ++i) ADD_FAILURE() << faults[i];
                if (positions == 0) continue;

                const std::vector<Word> words = pdf.words();
                const Word* product = first(words, "Produkt");
                ASSERT_NE(product, nullptr);
                if (product->page == 1) continue;
                // Page 1 had no room for the first position: its height on the page where
                // it stands is more than what page 1 leaves below the header.
                const Json options = document_options(&s, type);
                double start = layout_value(options, "content_start_y", 170);
                for (const Word& w : words)
                    if (w.page == 1) start = std::max(start, w.y_max);
                if (auto placed = logo_placement(&s, options, page_margin_right(options));
                    placed && placed->y < start) {
                    start = std::max(start, placed->y + placed->height + LOGO_GAP_MM);
                }
                double top = 297, bottom = product->y_max;
                for (const Word& w : words)
                    if (w.page == product->page && w.y_max <= product->y_max + 0.1)
                        top = std::min(top, w.y_min);
                if (rendered.classic) {
                    const Word* subtotal = first(words, "Subtotal", product->page);
                    ASSERT_NE(subtotal, nullptr);
                    bottom = subtotal->y_max;
                }
                // 279 mm: the bottom margin; 12 mm for rows' padding and the header's gaps.
                EXPECT_GT(bottom - top, 279 - start - 12)
                    << "page 1 is left without the first position, which fits there";
            }
        }
    }
}

// The shapes of the issue: rows that fit page 1 start there.
TEST(DocumentShapes, NinePositionInvoiceAndThirtyPositionWorkOrderStartOnPageOne) {
    const core::PdfSettings plain = zelmo::testing::example_settings();
    const core::PdfSettings billed = zelmo::testing::example_bill_settings();
    for (const core::PdfSettings* s : {&plain, &billed}) {
        for (int positions : {8, 9}) {
            core::Invoice invoice = zelmo::testing::example_invoice(positions);
            for (auto& row : invoice.details["items"]) {
                if (!row.contains("item_kind")) continue;
                row["quantity"] = 1;
                row["line_total"] = 10.0;
            }
            const PdfFile pdf(invoice_pdf(invoice, s));
            EXPECT_NE(pdf.page_text(1).find("Produkt"), std::string::npos) << positions;
            if (s == &billed) save_pages(pdf, "invoice-" + std::to_string(positions));
        }
    }
    for (int positions : {28, 30, 40}) {
        core::WorkOrder w = zelmo::testing::example_work_order();
        w.details["items"] = zelmo::testing::example_items(positions);
        const PdfFile pdf(work_order_pdf(w, &plain));
        EXPECT_NE(pdf.page_text(1).find("Produkt"), std::string::npos) << positions;
        save_pages(pdf, "work-order-" + std::to_string(positions));
    }
}

// A tall logo is drawn at most 30 mm high: a quote with it takes no more pages than
// without a logo, at every position; a one-position quote of some 30 lines of text
// is one page.
TEST(DocumentShapes, ATallLogoTakesNoPagesOfItsOwn) {
    for (int text_lines : {3, 30}) {
        core::Quote q = zelmo::testing::example_quote(1);
        std::string text;
        for (int i = 1; i <= text_lines; ++i) text += "Zeile " + std::to_string(i) + "\n";
        q.items[1]["description"] = text;
        core::PdfSettings plain = zelmo::testing::example_settings(false);
        plain.document_options.erase("pdf_layout");
        plain.document_options["show_terms"] = false;
        const int pages = PdfFile(quote_pdf(q, &plain)).pages();
        if (text_lines == 3) {
            EXPECT_EQ(pages, 1);
        }
        for (const char* position : {"top_left", "top_center", "top_right", "block"}) {
            SCOPED_TRACE(std::string(position) + ", " + std::to_string(text_lines) + " lines");
            core::PdfSettings s = zelmo::testing::example_settings();
            s.document_options["show_terms"] = false;
            if (std::string(position) != "block") {
                s.document_options.erase("pdf_layout");
                s.logo_position = position;
            }
            s.logo_data = zelmo::testing::test_png(200, 1200, true);
            const PdfFile pdf(quote_pdf(q, &s));
            if (text_lines == 3) save_pages(pdf, std::string("quote-tall-logo-") + position);
            EXPECT_EQ(pdf.pages(), pages);
            if (text_lines == 3) {
                const std::string page_text = pdf.text();
                EXPECT_GE(std::count(page_text.begin(), page_text.end(), '\n'), 30);
            }
            const auto images = zelmo::testing::image_boxes(pdf);
            ASSERT_FALSE(images.empty());
            for (const auto& image : images) {
                EXPECT_LE(image.y_max - image.y_min, 30.5);
            }
        }
    }
}

// Short lines that each take one line of a table cell or of the body.
std::string short_lines(const std::string& stem, int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        if (i > 1) text += '\n';
        text += stem + " " + std::to_string(i) + ": Papier 135 g/m² matt";
    }
    return text;
}

// A document of the type whose first position's description (the priced tables) or
// parameter (the status tables, which show no description) has `lines` lines.
Rendered tall_first_position(const std::string& type, int positions, int lines,
                             const core::PdfSettings& s) {
    Json items = zelmo::testing::example_items(positions);
    items[1]["description"] = short_lines("Zeile", lines);
    items[1]["description_parameters"] =
        Json::array({{{"name", "Ausführung"}, {"value", short_lines("Zeile", lines)}}});
    if (type == "quote") {
        core::Quote q = zelmo::testing::example_quote(positions);
        q.items = items;
        return {quote_pdf(q, &s), true};
    }
    if (type == "invoice") {
        core::Invoice invoice = zelmo::testing::example_invoice(positions);
        invoice.details["items"] = items;
        return {invoice_pdf(invoice, &s), true};
    }
    if (type == "work_order") {
        core::WorkOrder w = zelmo::testing::example_work_order();
        w.details["items"] = items;
        return {work_order_pdf(w, &s), false};
    }
    core::DeliveryNote d = zelmo::testing::example_delivery_note();
    d.details["items"] = items;
    return {delivery_note_pdf(d, &s, std::chrono::year{2026} / 3 / 24), false};
}

void expect_no_faults(const PdfFile& pdf, const LayoutCheck& check) {
    const auto faults = zelmo::testing::layout_faults(pdf, check);
    for (std::size_t i = 0; i < faults.size() && i < 5; ++i) ADD_FAILURE() << faults[i];
    if (faults.size() > 5) ADD_FAILURE() << "and " << faults.size() - 5 << " more";
}

// A first position of 30 to 60 description lines begins on page 1 and goes on over the
// page, cut between two lines of its description; the summary follows the end of the
// last position; all four documents, the invoice with and without the bill.
TEST(DocumentShapes, ATallFirstPositionBeginsOnPageOne) {
    const core::PdfSettings plain = zelmo::testing::example_settings();
    const core::PdfSettings billed = zelmo::testing::example_bill_settings();
    for (const std::string type : {"quote", "invoice", "work_order", "delivery_note"}) {
        for (const core::PdfSettings* s : {&plain, &billed}) {
            if (s == &billed && type != "invoice") continue;
            for (int lines = 30; lines <= 60; lines += 3) {
                for (int positions : {1, 2, 4}) {
                    SCOPED_TRACE(type + ", " + std::to_string(positions) + " positions, " +
                                 std::to_string(lines) + " lines" + (s == &billed ? ", bill" : ""));
                    const Rendered rendered = tall_first_position(type, positions, lines, *s);
                    const PdfFile pdf(rendered.bytes);
                    LayoutCheck check;
                    if (s == &billed) check.free_pages = {pdf.pages()};
                    if (!rendered.classic) check.position_last = "Produkt";
                    expect_no_faults(pdf, check);
                    const std::vector<Word> words = pdf.words();
                    const Word* product = first(words, "Produkt");
                    ASSERT_NE(product, nullptr);
                    EXPECT_EQ(product->page, 1) << "page 1 holds the header alone";
                    // Page 1 holds the description's first lines, the next page its end.
                    const Word* opening = first(words, "1:", 1);
                    EXPECT_NE(opening, nullptr);
                    if (lines == 60 && positions == 4 && s == &plain) {
                        save_pages(pdf, "tall-first-position-" + type);
                    }
                }
            }
        }
    }
}

// Closing texts, terms and notes of 30 to 50 lines never print below the frame: the
// closing block is kept on one page only as tall as it is drawn, else it goes on.
TEST(DocumentShapes, LongClosingTextsStayInsideTheFrame) {
    const core::PdfSettings s = zelmo::testing::example_settings();
    for (int lines = 30; lines <= 50; ++lines) {
        for (int positions : {1, 3}) {
            SCOPED_TRACE(std::to_string(lines) + " lines, " + std::to_string(positions) +
                         " positions");
            for (const char* key : {"acceptance_text", "terms_text"}) {
                SCOPED_TRACE(key);
                core::Quote q = zelmo::testing::example_quote(positions);
                q.details[key] = short_lines("Zusage", lines);
                const PdfFile pdf(quote_pdf(q, &s));
                expect_no_faults(pdf, LayoutCheck{});
                const auto signature = pdf.word("Unterschrift");
                ASSERT_TRUE(signature);
                EXPECT_LE(signature->y_max, 279.3);
            }
            core::WorkOrder w = zelmo::testing::example_work_order();
            w.details["items"] = zelmo::testing::example_items(positions);
            w.details["internal_notes"] = short_lines("Notiz", lines);
            LayoutCheck status;
            status.position_last = "Produkt";
            expect_no_faults(PdfFile(work_order_pdf(w, &s)), status);
            core::DeliveryNote d = zelmo::testing::example_delivery_note();
            d.details["items"] = zelmo::testing::example_items(positions);
            d.details["quote_details"]["delivery_terms"] = short_lines("Lieferung", lines);
            expect_no_faults(PdfFile(delivery_note_pdf(d, &s, std::chrono::year{2026} / 3 / 24)),
                             status);
        }
    }
}

// A logo block or a text block placed where the body runs: the body keeps clear of it
// on every page it stands on, for every type, a tall and a wide logo.
TEST(DocumentShapes, ABodyKeepsClearOfHeaderBlocksWhereverTheyStand) {
    struct Place {
        const char* name;
        double x, y;
    };
    const Place places[] = {{"top right", 158, 8},       {"left, 60 mm", 18, 60},
                            {"x 120, y 120", 120, 120},  {"left, 150 mm", 18, 150},
                            {"right, 200 mm", 158, 200}, {"left, 250 mm", 18, 250},
                            {"right margin", 195, 180}};
    const std::pair<int, int> logos[] = {{200, 1200}, {1200, 300}};
    int index = 0;
    for (const Place& place : places) {
        for (auto [w, h] : logos) {
            for (const std::string type : {"quote", "invoice", "work_order", "delivery_note"}) {
                for (int positions : {12, 30}) {
                    const bool bill = type == "invoice" && index++ % 2 == 0;
                    SCOPED_TRACE(type + ", logo " + place.name + " " + std::to_string(w) + "x" +
                                 std::to_string(h) + ", " + std::to_string(positions) +
                                 " positions" + (bill ? ", bill" : ""));
                    core::PdfSettings s = bill ? zelmo::testing::example_bill_settings()
                                               : zelmo::testing::example_settings();
                    s.logo_data = zelmo::testing::test_png(w, h, true);
                    Json& layout = s.document_options["pdf_layout"];
                    layout["logo"] = {
                        {"x", place.x}, {"y", place.y}, {"width", w < h ? 20 : 60}, {"height", 30}};
                    // A text block low on page 1 as well.
                    if (positions == 30) {
                        layout["subject"] = {{"x", 18}, {"y", 190}, {"width", 174}, {"height", 20}};
                    }
                    const Rendered rendered = render(type, positions, s, false);
                    const PdfFile pdf(rendered.bytes);
                    LayoutCheck check;
                    if (bill) check.free_pages = {pdf.pages()};
                    if (!rendered.classic) check.position_last = "Produkt";
                    expect_no_faults(pdf, check);
                    EXPECT_TRUE(pdf.word("Produkt", 1)) << "page 1 holds no position";
                    if (positions == 12 && type == "quote" && w < h && place.y >= 120) {
                        save_pages(pdf, std::string("logo-in-body-") + std::to_string(index));
                    }
                }
            }
        }
    }
}

// The summary never opens a page: the last position (or its end) goes along, whatever
// the number of positions, for the quote and the invoice with and without the bill.
TEST(DocumentShapes, TheSummaryNeverOpensAPage) {
    const core::PdfSettings plain = zelmo::testing::example_settings();
    const core::PdfSettings billed = zelmo::testing::example_bill_settings();
    for (int positions = 1; positions <= 45; ++positions) {
        SCOPED_TRACE(std::to_string(positions) + " positions");
        const PdfFile quote(quote_pdf(zelmo::testing::example_quote(positions), &plain));
        expect_no_faults(quote, LayoutCheck{});
        for (const core::PdfSettings* s : {&plain, &billed}) {
            const PdfFile invoice(invoice_pdf(zelmo::testing::example_invoice(positions), s));
            LayoutCheck check;
            if (s == &billed) check.free_pages = {invoice.pages()};
            expect_no_faults(invoice, check);
        }
    }
}

// A text section begins where it stands and goes on over the page; it moves on whole
// only when not even its heading and two lines fit.
TEST(DocumentShapes, ATextSectionBeginsWhereItStands) {
    const core::PdfSettings s = zelmo::testing::example_settings();
    int checked = 0;
    for (int positions = 1; positions <= 14; ++positions) {
        for (int lines : {12, 25, 40}) {
            SCOPED_TRACE(std::to_string(positions) + " positions, " + std::to_string(lines) +
                         " lines");
            core::Quote q = zelmo::testing::example_quote(positions);
            q.details["included_text"] = short_lines("Inklusive", lines);
            const PdfFile pdf(quote_pdf(q, &s));
            expect_no_faults(pdf, LayoutCheck{});
            const std::vector<Word> words = pdf.words();
            const Word* heading = first(words, "Inklusive");
            ASSERT_NE(heading, nullptr);
            // What stands above it: the summary's last line.
            double lowest = 0;
            int page = 0;
            for (const Word& w : words) {
                if (&w == heading) break;
                if (w.page != page) lowest = 0;
                page = w.page;
                lowest = std::max(lowest, w.y_max);
            }
            const Word* last_line = nullptr;
            for (const Word& w : words)
                if (w.text == "Inklusive") last_line = &w;
            if (last_line->page > heading->page) ++checked;  // the page ends in the section
            if (page == heading->page) continue;
            // 6 mm of space, the heading and two lines.
            EXPECT_LT(279 - lowest, 6 + 8 + 2 * 5.3)
                << "the section moved on whole though it could begin on page " << page;
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace zelmo::rendering::pdf
