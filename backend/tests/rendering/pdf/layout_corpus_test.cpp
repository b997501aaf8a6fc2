/*
 * Renders quotes, work orders, delivery notes and invoices to real PDFs and reads them back to see
 * where text and images landed. Small builders change the example documents and settings, a corpus
 * pairs each render closure with the LayoutCheck that suits it, and layout_faults then names what
 * breaks the layout. Further tests measure single words directly: amounts that must not wrap,
 * signatures beside their acceptance text, fallback typefaces and right-to-left order. A
 * LayoutCheck must match the rendered document in its margins, closing words and free pages, or
 * the checker tests the wrong thing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app/rendering/pdf/documents.h"
#include "app/rendering/pdf/font_set.h"
#include "app/rendering/settings/pdf_settings_form.h"
#include "rendering/pdf/layout_checker.h"
#include "rendering/pdf/worked_example.h"

// The layout checker over a corpus of documents with real and hostile content.
namespace zelmo::rendering::pdf {
namespace {

using zelmo::testing::example_bill_settings;
using zelmo::testing::example_delivery_note;
using zelmo::testing::example_invoice;
using zelmo::testing::example_quote;
using zelmo::testing::example_settings;
using zelmo::testing::example_work_order;
using zelmo::testing::LayoutCheck;
using zelmo::testing::PdfFile;
using Json = nlohmann::ordered_json;

// Settings whose layout is the built-in one, with a logo at the stored position.
core::PdfSettings built_in_layout(const std::string& position, int logo_w = 900, int logo_h = 240) {
    core::PdfSettings s = example_settings();
    s.document_options.erase("pdf_layout");
    s.logo_data = zelmo::testing::test_png(logo_w, logo_h, true);
    s.logo_position = position;
    return s;
}

// Cycles through the pool until the text is long enough, then cuts it to length. The length counts
// bytes, not letters: one round takes 43 bytes with its spaces, as "ü" takes two. 5000 is 116
// rounds plus 12 bytes and so ends in "Flyer Brosch", just before the "ü"; a remainder of 13 would
// cut that letter in half.
std::string words(std::size_t characters) {
    std::string text;
    static const char* pool[] = {"Flyer", "Broschüre", "Papier", "matt", "beidseitig", "A4"};
    for (std::size_t i = 0; text.size() < characters; ++i) {
        if (!text.empty()) text += ' ';
        text += pool[i % 6];
    }
    return text.substr(0, characters);
}

core::Quote with_lines(core::Quote quote, int count) {
    std::string address;
    for (int i = 2; i <= count; ++i) address += "Adresszeile " + std::to_string(i) + "\n";
    quote.details["customer_address"] = address;
    quote.details.erase("customer_contact");
    quote.details.erase("customer_email");
    return quote;
}

// Numbers its lines from 2 as with_lines does, here for the provider block beside a logo at the
// top right.
core::PdfSettings provider_with_lines(int count) {
    core::PdfSettings s = built_in_layout("top_right");
    std::string address;
    for (int i = 2; i <= count; ++i) address += "Anbieterzeile " + std::to_string(i) + "\n";
    s.document_options["provider_address"] = address;
    s.document_options["provider_phone"] = "";
    s.document_options["provider_email"] = "";
    return s;
}

// Sets the total to the sum of the four rows, so that rows and summary agree: 1e12 for each row
// gives 4e12. The summary total expected in AmountColumns, 4'324'000'000'000.00, is 1.081 times
// that sum.
core::Quote with_amounts(double amount) {
    core::Quote quote = example_quote(4);
    for (auto& row : quote.items) row["line_total"] = amount;
    quote.total = amount * 4;
    return quote;
}

// Every position of the plain and status tables ends with this parameter row.
Json with_parameters(Json details) {
    // The order counts: "Veredelung" has to stay the last name, because ending_with_parameters
    // takes that word as the end of a position.
    details["description_parameters"] = Json::array(
        {{{"name", "Papier"}, {"value", "135 g/m²"}}, {{"name", "Veredelung"}, {"value", "matt"}}});
    return details;
}

// A layout as the settings page stores it today: moved blocks, own margins.
core::PdfSettings stored_layout() {
    core::PdfSettings s = example_settings();
    s.logo_data = zelmo::testing::test_png(600, 400, true);
    Json layout = Json::object();
    // The logo starts at 12 mm, above the checker's top margin of 18 mm. That is no fault, since
    // layout_faults holds only words against the margins and uses images only to find text over
    // them.
    layout["logo"] = {{"x", 20}, {"y", 12}, {"width", 40}, {"height", 27}};
    layout["title"] = {{"x", 20}, {"y", 20}, {"width", 170}, {"height", 12}};
    layout["meta"] = {{"x", 120}, {"y", 34}, {"width", 70}, {"height", 12}};
    layout["provider"] = {{"x", 20}, {"y", 50}, {"width", 70}, {"height", 25}};
    layout["customer"] = {{"x", 120}, {"y", 50}, {"width", 70}, {"height", 25}};
    layout["subject"] = {{"x", 20}, {"y", 80}, {"width", 170}, {"height", 15}};
    layout["summary"] = {{"x", 100}, {"y", 150}, {"width", 90}, {"height", 28}};
    // The corpus checks this layout using with_margins(20); a change to these side margins needs
    // the same change there.
    layout["page_margin_left"] = 20;
    layout["page_margin_right"] = 20;
    layout["content_start_x"] = 20;
    layout["content_start_y"] = 100;
    // The layout goes through the sanitizer before it is stored, so the case renders what the
    // sanitizer returns and not the literal values above.
    s.document_options["pdf_layout"] = settings::sanitize_pdf_layout(layout);
    return s;
}

// For tables whose positions end with the parameter rows of with_parameters. If the closing word
// never turns up, layout_faults leaves the position open and reports no split over two pages, so a
// wrong word here silently turns that check off.
LayoutCheck ending_with_parameters() {
    LayoutCheck check;
    check.position_last = "Veredelung";
    return check;
}

// Changes the side margins only; top and bottom stay at 18 mm.
LayoutCheck with_margins(double mm) {
    LayoutCheck check;
    check.left = check.right = mm;
    return check;
}

// One case: rendering waits until the test calls the closure, so a failure falls under that case's
// trace. The name is not owned and has to outlive the vector, which string literals do. Entries
// that leave out the check get the default one.
struct Corpus {
    const char* name;
    std::function<std::string()> render;
    LayoutCheck check{};
};

std::vector<Corpus> corpus() {
    const core::PdfSettings example = example_settings();
    std::vector<Corpus> cases;
    for (const char* position : {"top_left", "top_center", "top_right"}) {
        for (auto [w, h] : {std::pair{900, 240}, std::pair{600, 600}}) {
            const core::PdfSettings s = built_in_layout(position, w, h);
            // The settings are captured by value because the closure runs after corpus() has
            // returned; a reference to this loop's variable would dangle. The pointer handed to
            // quote_pdf points to the closure's own copy.
            cases.push_back({position, [s] { return quote_pdf(example_quote(30), &s); }});
        }
    }
    cases.push_back({"the example's own logo block",
                     [example] { return quote_pdf(example_quote(), &example); }});
    cases.push_back({"customer with 8 lines", [] {
                         const core::PdfSettings s = built_in_layout("top_right");
                         return quote_pdf(with_lines(example_quote(3), 8), &s);
                     }});
    cases.push_back({"provider with 8 lines", [] {
                         const core::PdfSettings s = provider_with_lines(8);
                         return quote_pdf(example_quote(3), &s);
                     }});
    cases.push_back({"5,000-character title as subject", [example] {
                         core::Quote q = example_quote(3);
                         q.title = words(5000);
                         // With the stored subject erased, the long title is what remains to be
                         // printed as the subject.
                         q.details.erase("subject");
                         return quote_pdf(q, &example);
                     }});
    cases.push_back({"5,000-character subject", [example] {
                         core::Quote q = example_quote(3);
                         q.details["subject"] = words(5000);
                         return quote_pdf(q, &example);
                     }});
    cases.push_back({"5,000-character words", [example] {
                         core::Quote q = example_quote(3);
                         // Unlike the text from words(5000), these strings hold no space, so no
                         // break between words can keep them inside the margins.
                         q.customer = std::string(5000, 'W');
                         q.details["subject"] = std::string(5000, 'S');
                         // A position longer than a page may split; this one fits a page.
                         q.items[1]["name"] = std::string(1000, 'N');
                         return quote_pdf(q, &example);
                     }});
    cases.push_back(
        {"200 positions", [example] { return quote_pdf(example_quote(200), &example); }});
    cases.push_back({"200 positions with parameters", [example] {
                         core::Quote q = example_quote(200);
                         // This case keeps the default check, so its positions still close at
                         // "Subtotal" and not at the last parameter.
                         q.details = with_parameters(q.details);
                         return quote_pdf(q, &example);
                     }});
    for (double amount : {1e9, 1e12}) {
        cases.push_back({"large amounts",
                         [example, amount] { return quote_pdf(with_amounts(amount), &example); }});
        cases.push_back({"large amounts, plain table", [example, amount] {
                             // The captured settings are const inside the lambda, so the option is
                             // changed on a local copy.
                             core::PdfSettings s = example;
                             s.document_options["classic_position_layout"] = false;
                             return quote_pdf(with_amounts(amount), &s);
                         }});
    }
    for (const char* name : {"شركة الطباعة الحديثة ذ.م.م", "דפוס ירושלים בע\"מ",
                             "Bäckerei 🥐 Sonnenschein 🌞 GmbH"}) {
        cases.push_back({name, [example, name] {
                             core::Quote q = example_quote(3);
                             q.customer = name;
                             return quote_pdf(q, &example);
                         }});
    }
    cases.push_back({"work order, 60 positions",
                     [example] {
                         core::WorkOrder w = example_work_order();
                         // A work order and a delivery note keep their positions under
                         // details["items"], where a quote has an items member.
                         w.details["items"] = zelmo::testing::example_items(60);
                         w.details = with_parameters(w.details);
                         return work_order_pdf(w, &example);
                     },
                     ending_with_parameters()});
    cases.push_back({"delivery note, 60 positions",
                     [example] {
                         core::DeliveryNote d = example_delivery_note();
                         d.details["items"] = zelmo::testing::example_items(60);
                         d.details = with_parameters(d.details);
                         return delivery_note_pdf(d, &example, std::chrono::year{2026} / 3 / 24);
                     },
                     ending_with_parameters()});
    cases.push_back({"invoice with the QR bill, 60 positions", [] {
                         const core::PdfSettings s = example_bill_settings();
                         return invoice_pdf(example_invoice(60), &s);
                     }});
    cases.push_back({"a stored layout",
                     [] {
                         const core::PdfSettings s = stored_layout();
                         return quote_pdf(example_quote(20), &s);
                     },
                     with_margins(20)});
    return cases;
}

TEST(LayoutChecker, HoldsOverTheCorpus) {
    for (const Corpus& c : corpus()) {
        SCOPED_TRACE(c.name);
        const PdfFile pdf(c.render());
        // Works on a copy, since the free page is known only after rendering. The checker counts
        // pages from 1, so the page count is also the number of the last page, where the bill is
        // expected.
        LayoutCheck check = c.check;
        // The QR bill's page has a layout of its own.
        if (pdf.text().find("Zahlteil") != std::string::npos) check.free_pages = {pdf.pages()};
        const auto faults = zelmo::testing::layout_faults(pdf, check);
        // Prints five faults at most and then the number left over: 12 faults give five messages
        // and "and 7 more". ADD_FAILURE does not end the test, so the remaining cases still run.
        for (std::size_t i = 0; i < faults.size() && i < 5; ++i) ADD_FAILURE() << faults[i];
        if (faults.size() > 5) ADD_FAILURE() << "and " << faults.size() - 5 << " more";
    }
}

// A logo of the built-in layout at its stored position, printed `width_mm` wide.
core::PdfSettings logo_at(const std::string& position, int w, int h, double width_mm) {
    core::PdfSettings s = built_in_layout(position, w, h);
    s.logo_width_mm = width_mm;
    return s;
}

TEST(LayoutChecker, NoTextOnATallOrWideLogoAndNoClosingBlockAlone) {
    struct Logo {
        const char* name;
        int w, h;
        double width_mm;
    };
    // The pixels give the shape and width_mm the wanted width. In its own proportions the first
    // logo would be 170 mm high, the second 450 mm, more than a 297 mm page, and the third 22.5
    // mm.
    const Logo logos[] = {{"tall 60 x 300 px", 60, 300, 34},
                          {"tall at 90 mm", 60, 300, 90},
                          {"wide 1200 x 300 px at 90 mm", 1200, 300, 90}};
    for (const Logo& logo : logos) {
        for (const char* position : {"top_left", "top_center", "top_right"}) {
            const core::PdfSettings s = logo_at(position, logo.w, logo.h, logo.width_mm);
            // Each added position moves the page end to another place in the document, which gives
            // the closing block several chances to land alone on a page.
            for (int positions = 2; positions <= 6; ++positions) {
                SCOPED_TRACE(std::string(logo.name) + ", " + position + ", " +
                             std::to_string(positions) + " positions");
                const std::string qb = quote_pdf(example_quote(positions), &s);
                const PdfFile quote(qb);
                const auto faults = zelmo::testing::layout_faults(quote, LayoutCheck{});
                for (std::size_t i = 0; i < faults.size() && i < 5; ++i) ADD_FAILURE() << faults[i];
                // The logo's page 1 is the only page with the header: the body begins
                // below the logo, never beside or over it.
                const auto images = zelmo::testing::image_boxes(quote);
                // Has to come before images.front(), which is undefined on an empty vector. A
                // failed ASSERT leaves the whole test, including the logos still to come.
                ASSERT_FALSE(images.empty());
                const auto heading = quote.word("Zwischentotal");
                ASSERT_TRUE(heading);
                // The summary row stands in for the body here. Once it has moved to a later page,
                // comparing its height with the logo on page 1 would say nothing.
                if (heading->page == 1) {
                    EXPECT_GT(heading->y_min, images.front().y_max);
                }
            }
            core::Invoice invoice = example_invoice(4);
            core::PdfSettings billed = s;
            billed.document_options["bank_iban"] = "CH44 3199 9123 0008 8901 2";
            billed.document_options["bank_creditor_address"] = "Bahnhofstrasse 12\n8001 Zürich";
            const PdfFile pdf(invoice_pdf(invoice, &billed));
            LayoutCheck check;
            // Frees the last page without looking for "Zahlteil" as the corpus test does, so it
            // relies on the bank details above producing a bill there. Any other last page would
            // go unchecked.
            check.free_pages = {pdf.pages()};
            const auto faults = zelmo::testing::layout_faults(pdf, check);
            for (std::size_t i = 0; i < faults.size() && i < 5; ++i)
                ADD_FAILURE() << logo.name << ", " << position << ", invoice: " << faults[i];
            const PdfFile note(
                delivery_note_pdf(example_delivery_note(), &s, std::chrono::year{2026} / 3 / 24));
            const auto note_faults = zelmo::testing::layout_faults(note, [] {
                LayoutCheck c;
                // The same word as position_first: layout_faults tests for the first word before
                // the last, so a position is opened but never closed, and the split check is off
                // for this note. Margins, overlaps, headings and closing blocks are still checked.
                c.position_last = "Produkt";
                return c;
            }());
            for (std::size_t i = 0; i < note_faults.size() && i < 5; ++i)
                ADD_FAILURE() << logo.name << ", " << position
                              << ", delivery note: " << note_faults[i];
        }
    }
}

TEST(LayoutChecker, AQuoteThatFitsAPageIsOnePage) {
    const core::PdfSettings s = example_settings();
    {
        const int positions = 1;
        core::Quote quote = example_quote(positions);
        // Without this text the quote has to fit on one page, signature line included; the loop
        // below keeps the text and allows more pages.
        quote.details.erase("included_text");
        const std::string bytes = quote_pdf(quote, &s);
        const PdfFile pdf(bytes);
        EXPECT_EQ(pdf.pages(), 1);
        EXPECT_NE(pdf.page_text(1).find("Unterschrift Kunde"), std::string::npos);
    }
    // Longer quotes take the acceptance onto the next page with the text before it.
    for (int positions = 1; positions <= 12; ++positions) {
        SCOPED_TRACE(positions);
        const PdfFile pdf(quote_pdf(example_quote(positions), &s));
        const auto faults = zelmo::testing::layout_faults(pdf, LayoutCheck{});
        for (std::size_t i = 0; i < faults.size() && i < 5; ++i) ADD_FAILURE() << faults[i];
        const auto annahme = pdf.word("Annahme");
        const auto signature = pdf.word("Unterschrift");
        ASSERT_TRUE(annahme && signature);
        // The default check only reports a page that begins with a closing word. This also catches
        // a page end between the acceptance and its signature line.
        EXPECT_EQ(annahme->page, signature->page);
    }
}

TEST(AmountColumns, AnAmountStaysOneWordOnItsLine) {
    struct Case {
        const char* name;
        double amount;
        bool classic;
        const char* word;    // the amount as one word
        const char* beside;  // the word on its left on the same line
        bool full_size;      // printed at the table size
    } cases[] = {
        {"classic, a million", 1e6, true, "1'000'000.00", "Fr.", true},
        {"classic, 1e12", 1e12, true, "1'000'000'000'000.00", "Fr.", true},
        {"plain, 1e9", 1e9, false, "1'000'000'000.00", "CHF", true},
        {"plain, 1e12", 1e12, false, "1'000'000'000'000.00", "CHF", true},
        // The summary's 87 mm: the total's column is a third at most, its font smaller.
        {"summary total, 1e12", 1e12, true, "4'324'000'000'000.00", "CHF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::PdfSettings s = example_settings();
        s.document_options["classic_position_layout"] = c.classic;
        const PdfFile pdf(quote_pdf(with_amounts(c.amount), &s));
        // A wrapped amount would be read back as several shorter words, so finding the full string
        // on page 1 proves that it was not broken.
        const auto amount = pdf.word(c.word, 1);
        ASSERT_TRUE(amount) << "the amount is broken across lines";
        // The page is 210 mm wide; less the 18 mm margin and with the checker's 0.3 mm of slack,
        // that leaves 192.3.
        EXPECT_LE(amount->x_max, 192.3);
        bool beside = false;
        for (const auto& w : pdf.words()) {
            // Words share a line when their bottom edges differ by less than 0.5 mm. The currency
            // may stand anywhere to the left of the amount, not only right next to it.
            if (w.page == 1 && w.text == c.beside && std::abs(w.y_max - amount->y_max) < 0.5 &&
                w.x_max < amount->x_min) {
                beside = true;
            }
        }
        EXPECT_TRUE(beside) << c.beside << " is not on the amount's line";
        // 11 pt: a word box about 4.4 mm high.
        const double height = amount->y_max - amount->y_min;
        // Full size accepts 4.1 to 4.7 mm and the reduced font has to stay under 4.0 mm, so no
        // height passes as both.
        if (c.full_size) {
            EXPECT_NEAR(height, 4.4, 0.3);
        } else {
            EXPECT_LT(height, 4.0);
        }
    }
}

// Renders each customer name under two document fonts. The font list shows that the fallback face
// was used in the PDF, and the text search that its characters can be read back; either can fail
// without the other.
TEST(FallbackFonts, ScriptsOutsideTheDocumentFontPrintInTheirFace) {
    struct Case {
        const char* customer;
        const char* face;
        const char* text;  // read back from the PDF
    } cases[] = {
        {"شركة الطباعة", "NotoSansArabic", "الطباعة"},
        {"דפוס ירושלים", "NotoSansHebrew", "ירושלים"},
        {"Bäckerei 🥐 GmbH", "Symbola", "🥐"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        core::Quote quote = example_quote(1);
        quote.customer = c.customer;
        for (const char* font : {"ArialNarrow", "Helvetica"}) {
            SCOPED_TRACE(font);
            core::PdfSettings s = example_settings();
            s.document_options["font_family"] = font;
            const PdfFile pdf(quote_pdf(quote, &s));
            EXPECT_NE(pdf.fonts().find(c.face), std::string::npos) << pdf.fonts();
            EXPECT_NE(pdf.text().find(c.text), std::string::npos);
        }
    }
    EXPECT_TRUE(missing_fallback_font_files().empty());
}

TEST(FallbackFonts, RightToLeftTextIsOrderedRightToLeft) {
    const core::PdfSettings s = example_settings();
    // Hebrew reads from the right: the first letter stands right of the second.
    core::Quote hebrew = example_quote(1);
    // The space makes the two letters separate words with a box each; joined, they would share one
    // box and their order could not be measured.
    hebrew.customer = "א ב";
    const PdfFile h(quote_pdf(hebrew, &s));
    const auto alef = h.word("א", 1);
    const auto bet = h.word("ב", 1);
    ASSERT_TRUE(alef && bet);
    // Compares the left edge of the first letter with the right edge of the second, so the boxes
    // must not even touch.
    EXPECT_GT(alef->x_min, bet->x_max);
}

}  // namespace
}  // namespace zelmo::rendering::pdf
