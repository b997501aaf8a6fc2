/*
 * Renders quotes, work orders, delivery notes and an invoice to PDF bytes and checks the finished
 * pages from the outside. PdfFile takes the bytes and gives back text, word boxes, page counts and
 * font lists, which the tests compare with what the records and settings should put on paper.
 * Checks of sequence pass the text through flat and then expect_in_order; checks of place compare
 * word boxes in millimetres, mostly to half a millimetre. The tests build their records and
 * settings themselves, so they can run in any order. The first one also leaves PDFs and page
 * images in an artifacts folder.
 */
#include "app/rendering/pdf/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/rendering/pdf/frame.h"
#include "rendering/pdf/worked_example.h"

namespace zelmo::rendering::pdf {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zelmo::testing::PdfFile;

// The path starts from the compiled-in resource folder, not from the working directory, so the
// files land in the same place wherever the test binary is started. A folder that is already there
// is no error for create_directories.
std::filesystem::path artifacts_dir() {
    const auto dir = std::filesystem::path(ZELMO_SOURCE_RESOURCE_DIR).parent_path() / "tests" /
                     "e2e" / "artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// Pages at 80 dpi for a look at the layout.
void write_screenshots(const std::string& pdf, const std::string& name) {
    const auto dir = artifacts_dir();
    // Pages of an earlier, longer render would be mistaken for this one's.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        // The hyphen keeps out names that merely begin alike, but "pdf-quote-" also matches
        // "pdf-quote-120-01.png". A name that extends another one with a hyphen must therefore be
        // written after the shorter one, or its pages are deleted again.
        if (file.rfind(name + "-", 0) == 0 && entry.path().extension() == ".png") {
            std::filesystem::remove(entry.path());
        }
    }
    const auto path = dir / (name + ".pdf");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before pdftoppm opens it. A named stream would still hold unwritten bytes at that
    // point. Binary mode keeps newline bytes in the PDF as they are.
    std::ofstream(path, std::ios::binary) << pdf;
    zelmo::testing::run_tool("pdftoppm -r 80 -png " + path.string() + " " + (dir / name).string());
}

// Chiefly produces files to look at: the one automatic check is that the four results start like a
// PDF.
TEST(WorkedExample, RendersTheFourDocumentsAsPages) {
    const core::PdfSettings settings = zelmo::testing::example_settings();
    const std::string quote = quote_pdf(zelmo::testing::example_quote(), &settings);
    const std::string order = work_order_pdf(zelmo::testing::example_work_order(), &settings);
    // The day is passed in so that the pages do not differ from one run to the next.
    const std::string note = delivery_note_pdf(zelmo::testing::example_delivery_note(), &settings,
                                               std::chrono::year{2026} / 3 / 24);
    write_screenshots(quote, "pdf-quote");
    write_screenshots(order, "pdf-work-order");
    write_screenshots(note, "pdf-delivery-note");
    const core::PdfSettings bill = zelmo::testing::example_bill_settings();
    const std::string invoice = invoice_pdf(zelmo::testing::example_invoice(), &bill);
    write_screenshots(invoice, "pdf-worked-invoice");
    // Has to come after the plain "pdf-quote" files, because writing those clears pages whose
    // names start with "pdf-quote-".
    write_screenshots(quote_pdf(zelmo::testing::example_quote(120), &settings), "pdf-quote-120");
    for (const std::string* pdf : {&quote, &order, &note, &invoice}) {
        // Searching backwards from position 0 can match at the very start or nowhere, so this is a
        // prefix test that does not scan the whole PDF.
        EXPECT_EQ(pdf->rfind("%PDF-", 0), 0u);
    }
}

using zelmo::testing::example_delivery_note;
using zelmo::testing::example_quote;
using zelmo::testing::example_settings;
using zelmo::testing::example_work_order;
using zelmo::testing::Word;
using Json = nlohmann::ordered_json;

// The text in reading order, blanks collapsed, for checks of sequence.
std::string flat(const std::string& text) {
    std::string out;
    // A blank is remembered here and written just before the next visible character. Runs
    // therefore shrink to one blank and those at either end vanish: " a \n b " becomes "a b". The
    // form feed counts as a blank too, so a phrase can be found across a page break.
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\f') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Other text may stand between the parts, but they may not overlap or swap places. A failed ASSERT
// leaves this helper and not the calling test, so later checks in the test still run; the macro
// also requires the function to return void.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& part : parts) {
        const std::size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
        // The next search starts behind this match, so a part listed twice has to be printed
        // twice.
        at = found + part.size();
    }
}

// Counts the pictures on one page from the table that pdfimages prints, whose rows begin with
// page, number and type.
int image_count(const PdfFile& pdf, int page) {
    const std::string list = zelmo::testing::run_tool("pdfimages -list " + pdf.path());
    std::istringstream in(list);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int p = 0;
        int number = 0;
        std::string type;
        // The heading and the dashed line fail to read as numbers and drop out. Comparing the type
        // leaves out "smask" rows, which a picture with transparency brings along and which would
        // count the same logo twice.
        if (fields >> p >> number >> type && p == page && type == "image") ++count;
    }
    return count;
}

TEST(QuotePdf, TextsInTheirOrder) {
    const core::PdfSettings settings = example_settings();
    const PdfFile pdf(quote_pdf(example_quote(), &settings));
    const std::string text = flat(pdf.text());
    // The figures depend on each other. The three positions listed cost 1, 2 and 10 times 123.45,
    // and the factors 1 to 10 add up to 55, which gives 6'789.75. Tax of 8.1 % on that is
    // 549.96975, printed as 549.97, and the sum is 7'339.72. The discount of 24.69 is 10 % of
    // 246.90.
    expect_in_order(text, {"Offerte",
                           "Offertennummer: OF-2026-0042",
                           "Datum: 05.03.2026",
                           "Gültig bis: 04.04.2026",
                           "Druckerei Muster AG",
                           "Bäckerei Sonnenschein GmbH",
                           "Bahnhofstrasse 12",
                           "Frau R. Sonnenschein",
                           "8001 Zürich",
                           "Dorfstrasse 3",
                           "Betreff",
                           "Flyer und Broschüren für die Frühlingsaktion",
                           "Produkt A-1 · Flyer A4 beidseitig",
                           "Leistung Papier 135 g/m² matt",
                           "Auflage 250 Stück",
                           "Subtotal",
                           "Fr. 123.45",
                           "Produkt A-2",
                           "Auflage 500 Ex.",
                           "Rabatt 10.00 % CHF -24.69",
                           "Fr. 246.90",
                           "A-10 · Flyer A4 beidseitig",
                           "Fr. 1'234.50",
                           "Beschreibung Betrag",
                           "Zwischentotal exkl. MWST CHF 6'789.75",
                           "MWST 8.1 % CHF 549.97",
                           "Total inkl. MWST CHF 7'339.72",
                           "Inklusive",
                           "Gestaltung nach Vorlage, ein Korrekturabzug",
                           "Zahlungsbedingungen",
                           "30 Tage netto",
                           "Liefer- / Ausführungsbedingungen",
                           "Bedingungen",
                           "Annahme",
                           "Ich akzeptiere die Offerte",
                           "Ort / Datum: ____",
                           "Name: ____",
                           "Unterschrift Kunde: ____"});
    // The bare parameter row and the generated description are not printed.
    EXPECT_THAT(text, Not(HasSubstr("Druckzeit")));
    EXPECT_THAT(text, Not(HasSubstr("Aus Kalkulationsparametern")));
    EXPECT_THAT(text, Not(HasSubstr("Nicht enthalten")));
    // A4 is 210 x 297 mm; at 72 points to 25.4 mm that makes 595.276 x 841.89 points.
    EXPECT_THAT(pdf.info(), HasSubstr("595.276 x 841.89 pts (A4)"));
    EXPECT_EQ(pdf.pages(), 2);
}

TEST(QuotePdf, BlocksTableAndSummaryStandWhereTheLayoutSays) {
    // The built-in layout, without a logo of the example's own.
    core::Quote quote = example_quote(2);
    // Leaves two lines in the meta block, which at 15 pt take 10.6 mm and fit its 15 mm box. With
    // a third line the block would need 15.9 mm and push the blocks below down by 0.9 mm, more
    // than the tolerance allows.
    quote.details.erase("valid_until");
    const PdfFile pdf(quote_pdf(quote, nullptr));
    // Positions are in millimetres from the top left corner of the page and refer to the upper
    // left corner of the word's box.
    struct Expected {
        const char* word;
        double x, y;
    } expected[] = {
        {"Offerte", 18, 18},          // title block
        {"Offertennummer:", 18, 32},  // meta block
        {"Zelmo", 18, 48},            // provider block
        {"Bäckerei", 132, 48},        // customer block
        {"Betreff", 18, 79},          // subject block
        {"Produkt", 18, 104},         // the body starts at content_start_y
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.word);
        const auto w = pdf.word(e.word, 1);
        // A word that is not on the page comes back empty, so the test has to stop here before the
        // box is read.
        ASSERT_TRUE(w);
        EXPECT_NEAR(w->x_min, e.x, 0.5);
        EXPECT_NEAR(w->y_min, e.y, 0.5);
    }
    // The summary table sits in the summary block's x, 87 mm wide (62 + 25).
    const auto header = pdf.word("Beschreibung", 1);
    ASSERT_TRUE(header);
    // The cell padding is 6 pt, about 2.1 mm, so the heading's first letter stands near 107.1 mm.
    EXPECT_NEAR(header->x_min, 105 + 6 / zelmo::testing::PT_PER_MM, 0.5);
    const auto amount = pdf.word("Betrag", 1);
    ASSERT_TRUE(amount);
    // 105 + 87 = 192 mm is also the right margin of the page, 210 - 18. Less the padding, the
    // right-aligned heading ends near 189.9 mm.
    EXPECT_NEAR(amount->x_max, 105 + 87 - 6 / zelmo::testing::PT_PER_MM, 0.5);
    // Amounts of the classic table end at the content's right edge less the padding.
    const auto subtotal = pdf.word("123.45", 1);
    ASSERT_TRUE(subtotal);
    // The padding here is 4 pt, about 1.4 mm, so the amount ends near 190.6 mm.
    EXPECT_NEAR(subtotal->x_max, 192 - 4 / zelmo::testing::PT_PER_MM, 0.5);
}

TEST(QuotePdf, ATallBlockGrowsDownAndMovesTheBlocksBelow) {
    core::Quote quote = example_quote(1);
    quote.customer = "Zeile 1";
    // Nine lines here and the name above make ten, the number that the sums below rest on.
    quote.details["customer_address"] =
        "Zeile 2\nZeile 3\nZeile 4\nZeile 5\nZeile 6\nZeile 7\nZeile 8\nZeile 9\nZeile 10";
    // Contact and e-mail would add lines to the same block and spoil the count.
    quote.details.erase("customer_contact");
    quote.details.erase("customer_email");
    const PdfFile pdf(quote_pdf(quote, nullptr));
    const auto first = pdf.word("Zeile", 1);
    const auto last = pdf.word("10", 1);
    const auto subject = pdf.word("Betreff", 1);
    const auto body = pdf.word("Produkt", 1);
    ASSERT_TRUE(first && last && subject && body);
    // The meta block's three lines (45 pt) outgrow its 15 mm box and move the
    // customer block down; its ten lines of 15 pt grow down from the box's top.
    const double meta_growth = 45 / zelmo::testing::PT_PER_MM - 15;
    EXPECT_NEAR(first->y_min, 48 + meta_growth, 0.5);
    EXPECT_NEAR(first->x_min, 132, 0.5);
    // The tenth line starts nine line heights below the first: 9 x 15 = 135 pt, or 47.6 mm, which
    // puts its top near 96.5 mm.
    EXPECT_NEAR(last->y_min, 48 + meta_growth + 135 / zelmo::testing::PT_PER_MM, 0.5);
    // The subject and the body move down by what the blocks grew.
    const double growth = meta_growth + 150 / zelmo::testing::PT_PER_MM - 30;
    EXPECT_NEAR(subject->y_min, 79 + growth, 0.5);
    EXPECT_NEAR(body->y_min, 104 + growth, 0.5);
}

TEST(QuotePdf, LargeAmountsStayOnOneLineInTheSummary) {
    core::Quote quote = example_quote(1);
    quote.total = 896247;
    const PdfFile pdf(quote_pdf(quote, nullptr));
    // The net total, its tax and the sum: 8.1 % of 896'247 is 72'596.007, printed as 72'596.01,
    // and both together give 968'843.01.
    for (const char* amount : {"896'247.00", "72'596.01", "968'843.01"}) {
        SCOPED_TRACE(amount);
        const auto number = pdf.word(amount, 1);
        ASSERT_TRUE(number);
        EXPECT_LE(number->x_max, 192);
        bool currency_beside = false;
        for (const Word& w : pdf.words()) {
            // Currency and number are separate words, so a line break between them would show as
            // different tops. The limit of 160 mm keeps out a "CHF" that stands further left than
            // the amount column.
            if (w.text == "CHF" && std::abs(w.y_min - number->y_min) < 0.5 &&
                w.x_max < number->x_min && w.x_min > 160) {
                currency_beside = true;
            }
        }
        EXPECT_TRUE(currency_beside) << "CHF is not on the amount's line";
    }
}

TEST(QuotePdf, SummaryAmountsKeepEightPoints) {
    // The amounts grow until the text has to shrink to fit its column. Near 4e13 neighbouring
    // doubles lie 1/128 apart, still less than a cent, so the expected digits remain meaningful.
    for (double total : {1e9, 1e12, 4e12, 4e13}) {
        SCOPED_TRACE(total);
        core::Quote quote = example_quote(1);
        quote.total = total;
        const PdfFile pdf(quote_pdf(quote, nullptr));
        // The subtotal and the total with its tax, the widest amount.
        for (double amount : {total, total + std::round(total * 8.1) / 100}) {
            // Cuts off "CHF " because the number is a word of its own on the page. If the amount
            // were broken over two lines, the whole number would not be found.
            const std::string text = money(amount, "CHF").substr(4);
            const auto number = pdf.word(text, 1);
            ASSERT_TRUE(number) << text << "\n" << pdf.text();
            // The document font at 11 pt gives a word box of 4.4 mm, at 8 pt of 3.2 mm.
            EXPECT_GE(number->y_max - number->y_min, 3.1) << text;
            EXPECT_LE(number->x_max, 192.3) << text;
        }
    }
}

TEST(QuotePdf, RightToLeftLinesTakeTheBlocksAlignment) {
    core::Quote quote = example_quote(1);
    quote.customer = "שרה כהן";
    quote.details["customer_address"] = "דרך השלום 5\nתל אביב";
    const PdfFile pdf(quote_pdf(quote, nullptr));
    // The customer block starts at 132 mm; its right-to-left lines start there too.
    std::vector<Word> block;
    for (const Word& w : pdf.words()) {
        // A window around the customer block: right of 120 mm leaves out the provider block, above
        // 70 mm leaves out the subject.
        if (w.page == 1 && w.x_min > 120 && w.y_min > 47 && w.y_min < 70) block.push_back(w);
    }
    std::sort(block.begin(), block.end(),
              [](const Word& a, const Word& b) { return a.y_min < b.y_min; });
    std::map<double, double> line_starts;  // a line's top -> its leftmost word
    // Lies far above the page, so the first word opens a line in any case.
    double line_top = -100;
    for (const Word& w : block) {
        // Compares with the top of the line's first word. Text lines are about 5 mm apart at 15
        // pt, so 2 mm tells them apart even when digits and Hebrew letters have slightly different
        // boxes.
        if (w.y_min - line_top > 2) line_top = w.y_min;  // words of a line lie within 2 mm
        auto [it, added] = line_starts.try_emplace(line_top, w.x_min);
        // Words with nearly equal tops come in no left-to-right order, so the smallest left edge
        // is kept.
        if (!added) it->second = std::min(it->second, w.x_min);
    }
    // The name and two address lines give at least three. Without this check an empty window would
    // let the loop below pass with nothing compared.
    EXPECT_GE(line_starts.size(), 3u);
    for (const auto& [top, left] : line_starts) EXPECT_NEAR(left, 132, 0.5) << top;
}

// The same letter can be stored as one code point, U+00FC, or as "u" followed by the combining
// mark U+0308. Both have to give the same extracted text.
TEST(QuotePdf, DecomposedAndComposedTextPrintTheSame) {
    core::Quote composed = example_quote(1);
    composed.customer = "M\u00fcller AG";
    composed.details["customer_address"] = "Bahnhofstrasse 1\n8001 Z\u00fcrich";
    composed.items[1]["name"] = "Brosch\u00fcre";
    // Copied after the composed texts are set, so the two quotes differ in nothing but the
    // encoding of the umlauts replaced below.
    core::Quote decomposed = composed;
    decomposed.customer = "Mu\u0308ller AG";
    decomposed.details["customer_address"] = "Bahnhofstrasse 1\n8001 Zu\u0308rich";
    decomposed.items[1]["name"] =
        "Brosch"
        "u\u0308re";
    const PdfFile a(quote_pdf(composed, nullptr));
    const PdfFile b(quote_pdf(decomposed, nullptr));
    EXPECT_EQ(a.text(), b.text());
    // Equality alone would also hold if both prints lost the umlaut, so the composed letters are
    // looked for in the PDF made from the decomposed text.
    EXPECT_NE(b.text().find("M\u00fcller AG"), std::string::npos);
    EXPECT_NE(b.text().find("Z\u00fcrich"), std::string::npos);
}

TEST(QuotePdf, FontsAreEmbeddedSubsets) {
    struct Case {
        const char* key;
        std::vector<const char*> faces;
    } cases[] = {
        {"ArialNarrow", {"LiberationSansNarrow-Bold ", "LiberationSansNarrow "}},
        {"Helvetica", {"NimbusSans-Regular", "NimbusSans-Bold"}},
        {"Times-Roman", {"NimbusRoman-Regular", "NimbusRoman-Bold"}},
        {"Courier", {"NimbusMonoPS-Regular", "NimbusMonoPS-Bold"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        core::PdfSettings settings;
        settings.document_options = Json{{"font_family", c.key}};
        const std::string fonts = PdfFile(quote_pdf(example_quote(1), &settings)).fonts();
        for (const char* face : c.faces) EXPECT_THAT(fonts, HasSubstr(face));
        std::istringstream lines(fonts);
        std::string line;
        std::set<std::string> faces;
        while (std::getline(lines, line)) {
            // An embedded subset carries a tag in front of its name, as in
            // "ABCDEF+NimbusSans-Bold". Lines without a plus sign, such as the table heading, are
            // passed over.
            const auto plus = line.find('+');
            if (plus == std::string::npos) continue;
            // Takes what stands between the plus sign and the next blank. The set then merges two
            // subsets of one face, which differ in their tags alone.
            faces.insert(line.substr(plus + 1, line.find(' ', plus) - plus - 1));
            EXPECT_THAT(line, HasSubstr(" yes yes ")) << "embedded and subset: " << line;
        }
        // One regular and one bold face; a face may come in two subsets.
        EXPECT_EQ(faces.size(), 2u) << fonts;
    }
}

TEST(QuotePdf, ACustomFontIsEmbeddedAndItsFileRemoved) {
    core::PdfSettings settings;
    settings.id = 3;
    std::ifstream in("/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf",
                     std::ios::binary);
    settings.custom_font_data.assign(std::istreambuf_iterator<char>(in), {});
    settings.custom_font_filename = "haus.ttf";
    settings.document_options = Json{{"font_family", "custom"}};
    // Stands before the render so that the font file written during it falls into the folder that
    // is counted. Being declared before the PDF, the folder also outlives it.
    const zelmo::testing::PrivateTempFolder temp;
    const PdfFile pdf(quote_pdf(example_quote(1), &settings));
    EXPECT_THAT(pdf.fonts(), HasSubstr("LiberationSerif"));
    // Only the PDF's own folder is left in the temporary folder.
    EXPECT_EQ(temp.entries(), 1u);
}

TEST(QuotePdf, UserTextPrintsAsTypedAndStaysOnThePage) {
    core::Quote quote = example_quote(2);
    // Offers no place for a line break, so the text has to be split inside the word to stay within
    // the margins.
    const std::string long_word(5000, 'x');
    quote.customer = "<b>Kunde & Co</b>";
    quote.details["subject"] = "[b]Betreff[/b] & <i>\nzweite Zeile";
    // Holds crossed tags, which still take effect, and a last opening tag without an end, which
    // has to be printed as typed.
    quote.details["excluded_text"] = "[b]offen und [i]gekreuzt[/b] zu[/i] [b]ohne Ende";
    quote.details["included_text"] = long_word;
    quote.items[1]["name"] = std::string(3000, 'y');
    quote.items[1]["description"] = "a < b > c & \"d\"";
    const core::PdfSettings settings = example_settings(false);
    const PdfFile pdf(quote_pdf(quote, &settings));
    const std::string text = pdf.text();
    EXPECT_THAT(text, HasSubstr("<b>Kunde & Co</b>"));
    // The subject is plain text on one line; section texts take the markup.
    EXPECT_THAT(flat(text), HasSubstr("[b]Betreff[/b] & <i> zweite Zeile"));
    EXPECT_THAT(flat(text), HasSubstr("offen und gekreuzt zu [b]ohne Ende"));
    EXPECT_THAT(text, HasSubstr("a < b > c & \"d\""));
    // The long words are spread over many lines, so their letters are counted instead of searching
    // for the word. The count is a lower bound because other words, such as "exkl.", contain these
    // letters too.
    std::size_t xs = 0;
    std::size_t ys = 0;
    for (char c : text) {
        xs += c == 'x';
        ys += c == 'y';
    }
    EXPECT_GE(xs, 5000u);
    EXPECT_GE(ys, 3000u);
    for (const Word& w : pdf.words()) {
        // The text area runs from 18 to 192 mm; half a millimetre is allowed on both sides. ASSERT
        // stops at the first stray word instead of reporting thousands.
        ASSERT_LE(w.x_max, 192.5) << w.text.substr(0, 20) << " runs past the right margin";
        ASSERT_GE(w.x_min, 17.5);
    }
}

TEST(QuotePdf, ARowTallerThanAPageContinuesOnTheNextPages) {
    core::Quote quote = example_quote(1);
    std::string description;
    for (int n = 1; n <= 120; ++n) description += "Zeile " + std::to_string(n) + "\n";
    quote.items[1]["description"] = description;
    const PdfFile pdf(quote_pdf(quote, nullptr));
    EXPECT_GE(pdf.pages(), 3);
    int lines = 0;
    for (const Word& w : pdf.words()) {
        // The word occurs once in each generated line, so a count of exactly 120 shows that no
        // line is lost or repeated where a page ends.
        if (w.text != "Zeile") continue;
        ++lines;
        // The bottom margin is at 297 - 18 = 279 mm.
        EXPECT_LE(w.y_max, 279.5) << "below the bottom margin on page " << w.page;
        EXPECT_GE(w.y_min, 17.5);
    }
    EXPECT_EQ(lines, 120);
    // The blank behind the number keeps "Zeile 1" from matching "Zeile 10". The subtotal at the
    // end shows that the price follows the last piece of the split row.
    expect_in_order(flat(pdf.text()),
                    {"Zeile 1 ", "Zeile 60 ", "Zeile 120 ", "Subtotal", "Fr. 123.45"});
}

TEST(QuotePdf, QuantityFromTheQuoteWithoutChangingItsDetails) {
    core::Quote quote = example_quote(1);
    // An empty quantity counts as missing: the number then comes from the quote, while the unit is
    // still printed as "Stück".
    quote.items[1]["quantity"] = "";
    quote.quantity = 500;
    // A copy taken before rendering, so that a quantity filled in for printing would show if it
    // were written back into the quote.
    const Json before = quote.details;
    const PdfFile pdf(quote_pdf(quote, nullptr));
    EXPECT_THAT(flat(pdf.text()), HasSubstr("Auflage 500 Stück"));
    EXPECT_EQ(quote.details, before);
}

TEST(QuotePdf, SwitchesOfTheBody) {
    core::PdfSettings settings;
    // An empty acceptance text removes that section's heading but keeps the signature lines.
    // Without the position table the totals are still printed.
    settings.document_options = Json{{"acceptance_text", ""}, {"show_position_table", false}};
    const std::string text = flat(PdfFile(quote_pdf(example_quote(2), &settings)).text());
    EXPECT_THAT(text, Not(HasSubstr("Annahme")));
    EXPECT_THAT(text, Not(HasSubstr("Produkt")));
    expect_in_order(
        text, {"Total inkl. MWST", "Bedingungen", "Ort / Datum:", "Name:", "Unterschrift Kunde:"});

    // This switch, unlike the empty text above, takes the signature lines away as well.
    settings.document_options = Json{{"show_acceptance", false}, {"show_valid_until", false}};
    const std::string without = flat(PdfFile(quote_pdf(example_quote(1), &settings)).text());
    EXPECT_THAT(without, Not(HasSubstr("Unterschrift")));
    EXPECT_THAT(without, Not(HasSubstr("Gültig bis")));
}

TEST(QuotePdf, BodyStartFollowsContentStartY) {
    // A layout without the key starts the body at 170 mm. A start of 10 mm would lie in the top
    // margin and is raised to 18, and a decimal comma is accepted.
    struct Case {
        Json layout;
        double y;
    } cases[] = {{Json::object(), 170},
                 {{{"content_start_y", 10}}, 18},
                 {{{"content_start_y", "120,5"}}, 120.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout.dump());
        // The header blocks are switched off because a block that grows would push the body down
        // and hide where the layout itself puts it.
        core::PdfSettings settings;
        settings.document_options = Json{{"pdf_layout", c.layout},
                                         {"show_title", false},
                                         {"show_meta", false},
                                         {"show_provider", false},
                                         {"show_customer_details", false},
                                         {"show_subject", false}};
        const auto w = PdfFile(quote_pdf(example_quote(1), &settings)).word("Produkt", 1);
        ASSERT_TRUE(w);
        EXPECT_NEAR(w->y_min, c.y, 0.5);
        EXPECT_NEAR(w->x_min, 18, 0.5);
    }
}

TEST(QuotePdf, LaterPagesCarryTheLogoButNoHeaderBlocks) {
    const core::PdfSettings settings = example_settings();
    const PdfFile pdf(quote_pdf(example_quote(30), &settings));
    ASSERT_GE(pdf.pages(), 2);
    const std::string second = pdf.page_text(2);
    EXPECT_THAT(second, Not(HasSubstr("Offertennummer")));
    EXPECT_THAT(second, Not(HasSubstr("Betreff")));
    EXPECT_EQ(image_count(pdf, 1), 1);
    EXPECT_EQ(image_count(pdf, 2), 1);
    // Larger than any position on a page 297 mm high, so the first word of page 2 replaces it.
    double top = 1000;
    for (const Word& w : pdf.words()) {
        if (w.page == 2) top = std::min(top, w.y_min);
    }
    // The body goes on at the top margin of 18 mm; the content start applies to the first page,
    // and the logo does not push the text down.
    EXPECT_NEAR(top, 18, 0.5);
}

TEST(QuotePdf, ALogoThatCannotBeUsedIsLeftOut) {
    // A PNG header that claims 10000 x 5000 pixels: never decoded.
    std::string huge("\x89PNG\r\n\x1a\n", 8);
    const unsigned char ihdr[] = {0,    0, 0, 13,   'I',  'H', 'D', 'R', 0, 0, 0x27,
                                  0x10, 0, 0, 0x13, 0x88, 8,   6,   0,   0, 0};
    huge.append(reinterpret_cast<const char*>(ihdr), sizeof ihdr);
    // A PNG checksum covers the chunk's type and data but not its four length bytes, hence the
    // offset. With a matching checksum the header cannot be refused for damage, which leaves the
    // size as the reason.
    const unsigned long crc = ::crc32(::crc32(0, nullptr, 0), ihdr + 4, sizeof ihdr - 4);
    // PNG stores numbers with the most significant byte first.
    for (int shift : {24, 16, 8, 0}) huge += static_cast<char>((crc >> shift) & 0xff);
    // Three ways to fail: no picture at all, a picture too large, and a proper signature followed
    // by rubbish.
    for (const std::string& logo :
         {std::string("kein Bild"), huge, std::string("\x89PNG\r\n\x1a\nkaputt")}) {
        core::PdfSettings settings = example_settings(false);
        settings.logo_data = logo;
        const PdfFile pdf(quote_pdf(example_quote(1), &settings));
        EXPECT_EQ(image_count(pdf, 1), 0);
        // The signature line stands near the end, so finding it shows that the document was
        // finished without the logo.
        EXPECT_THAT(flat(pdf.text()), HasSubstr("Unterschrift Kunde:"));
    }
}

TEST(WorkOrderPdf, HeaderNotesAndExecution) {
    const core::PdfSettings settings = example_settings();
    core::PdfSettings settings_without_title = settings;
    settings_without_title.document_options["show_title"] = false;
    const PdfFile pdf(work_order_pdf(example_work_order(), &settings_without_title));
    const std::string text = flat(pdf.text());
    expect_in_order(
        text, {"Zavovezsnummer: AU-2026-0007", "Datum: 05.03.2026", "Status: In Arbeit",
               "Referenz Offerte: OF-2026-0042", "Start: 2026-03-09", "Fällig bis: 2026-03-20"});
    // Starts again from the top of the text, so this list is checked for its own order and not
    // against the header lines above.
    expect_in_order(
        text, {"Position Artikel Leistung Menge Status",
               "1 Produkt A-1 · Flyer A4 beidseitig 250 Stück In Arbeit",
               "2 Produkt A-2 · Flyer A4 beidseitig 500 Ex. In Arbeit", "Interne Notizen",
               "Papier bis Montag bestellen.", "Ausführung", "Nach Freigabe nach Vereinbarung"});
    EXPECT_THAT(text, Not(HasSubstr("Total")));
    EXPECT_THAT(text, Not(HasSubstr("Unterschrift")));

    core::PdfSettings off;
    Json options = Json::object();
    for (const char* key : {"show_position_table", "show_delivery_terms", "show_title", "show_meta",
                            "show_provider", "show_customer_details", "show_subject"}) {
        options[key] = false;
    }
    off.document_options = options;
    const std::string bare = flat(PdfFile(work_order_pdf(example_work_order(), &off)).text());
    // An exact match, so any other text on the page, such as a stray heading or a page number,
    // would fail here.
    EXPECT_EQ(bare, "Interne Notizen Papier bis Montag bestellen.");
}

TEST(WorkOrderPdf, ARowTableSplitsWithItsHeaderOnEveryPage) {
    core::WorkOrder order = example_work_order();
    order.details["items"] = zelmo::testing::example_items(120);
    const PdfFile pdf(work_order_pdf(order, nullptr));
    const int pages = pdf.pages();
    ASSERT_GE(pages, 3);
    for (int page = 1; page <= pages; ++page) {
        SCOPED_TRACE(page);
        const std::string text = flat(pdf.page_text(page));
        // The notes and terms may run on to pages without table rows, which need no column
        // headings.
        if (text.find("Produkt") == std::string::npos) continue;  // the sections after it
        EXPECT_THAT(text, HasSubstr("Position Artikel Leistung Menge Status"));
    }
    const auto header_two = pdf.word("Position", 2);
    ASSERT_TRUE(header_two);
    EXPECT_NEAR(header_two->y_min, 18, 0.5);
    std::vector<std::string> rows;
    // The blanks on both sides keep row 1 from matching inside row 11 or "A-1" inside "A-10".
    for (int n = 1; n <= 120; ++n)
        rows.push_back(" " + std::to_string(n) + " Produkt A-" + std::to_string(n) + " ");
    // The added blanks let a row match even if it is the first or last thing in the text.
    expect_in_order(" " + flat(pdf.text()) + " ", rows);
}

TEST(DeliveryNotePdf, ShowsTheDayOfRendering) {
    const core::DeliveryNote note = example_delivery_note();
    // The same note is rendered for two days, so a date taken from the record instead of the
    // argument would fail one of the checks.
    const std::string first =
        flat(PdfFile(delivery_note_pdf(note, nullptr, std::chrono::year{2026} / 3 / 24)).text());
    const std::string second =
        flat(PdfFile(delivery_note_pdf(note, nullptr, std::chrono::year{2026} / 4 / 2)).text());
    EXPECT_THAT(first, HasSubstr("Datum: 24.03.2026"));
    EXPECT_THAT(second, HasSubstr("Datum: 02.04.2026"));
    expect_in_order(
        first,
        {"Lieferschein", "Lieferscheinnummer: LS-2026-0003", "Datum: 24.03.2026",
         "Referenz Offerte: OF-2026-0042", "Flyer und Broschüren für die Frühlingsaktion",
         "Position Artikel Leistung Menge Status", "Geliefert", "Liefer- / Ausführungsbedingungen",
         "Nach Freigabe nach Vereinbarung", "Ort / Datum:", "Name:", "Unterschrift Kunde:"});
    EXPECT_THAT(first, Not(HasSubstr("Total")));

    core::PdfSettings settings;
    settings.document_options =
        Json{{"show_delivery_reference", false}, {"show_delivery_signature", false}};
    // Leaves out the day, so the date printed here depends on the default and is not checked.
    const std::string without = flat(PdfFile(delivery_note_pdf(note, &settings)).text());
    EXPECT_THAT(without, Not(HasSubstr("Referenz Offerte")));
    EXPECT_THAT(without, Not(HasSubstr("Unterschrift")));
}

TEST(Renders, RunSideBySideOnSeveralThreads) {
    const core::PdfSettings settings = example_settings();
    // Rendered before any thread starts, so it serves as the undisturbed result to compare with.
    const std::string expected = flat(PdfFile(quote_pdf(example_quote(12), &settings)).text());
    // Has its full size from the start. The threads write to different elements, which needs no
    // lock as long as the vector is not resized.
    std::vector<std::string> results(6);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                // Even threads render quotes and odd ones work orders, so different documents
                // overlap in time. Later rounds overwrite earlier ones, and the last result is the
                // one compared.
                results[t] = t % 2 == 0 ? quote_pdf(example_quote(12), &settings)
                                        : work_order_pdf(example_work_order(), &settings);
            }
        });
    }
    // Reading the results before the joins would race with the threads that write them.
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < results.size(); t += 2) {
        EXPECT_EQ(flat(PdfFile(results[t]).text()), expected);
    }
    EXPECT_THAT(flat(PdfFile(results[1]).text()), HasSubstr("Interne Notizen"));
}

}  // namespace
}  // namespace zelmo::rendering::pdf
