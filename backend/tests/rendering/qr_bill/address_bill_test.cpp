// Customer addresses as Swiss businesses keep them, each through the whole invoice
// PDF: the printed code decoded (ZXingReader) and checked by npm swissqrbill, its
// debtor compared with what the customer means, and the invoice page's notice with
// what the bill leaves out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/rendering/pdf/documents.h"
#include "app/rendering/qr_bill/bill.h"
#include "app/rendering/qr_bill/payload.h"
#include "rendering/pdf/worked_example.h"
#include "rendering/qr_bill/address_families.h"
#include "support/server_required.h"

namespace zelmo::rendering::qr_bill {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zelmo::testing::PdfFile;
using zelmo::testing::run_tool;

// The macro must not end in a slash: parent_path() would then strip the slash alone, and the
// result would lie inside the resource directory instead of beside it.
std::filesystem::path e2e_dir() {
    return std::filesystem::path(ZELMO_SOURCE_RESOURCE_DIR).parent_path() / "tests" / "e2e";
}

// Looks for the package first, so node is started just when the package is there. The shell's exit
// status tells whether node runs, and its output is thrown away.
bool checker_missing() {
    return !std::filesystem::exists(e2e_dir() / "node_modules" / "swissqrbill") ||
           std::system("node --version >/dev/null 2>&1") != 0;
}

// The code of the bill page, read from the page's image as bytes.
std::string printed_code(const PdfFile& pdf, int page) {
    // Holds the page image, so it has to stay in scope until the pipe below has been read to its
    // end.
    zelmo::testing::TempDir dir("zelmo-address-bill");
    const auto image = dir.path() / "code";
    // The code with its clear zone, at 300 dpi.
    auto px = [](double mm) { return std::to_string(static_cast<int>(mm * 300 / 25.4)); };
    // Passed as both first and last page, so that a single page is drawn.
    const std::string p = std::to_string(page);
    // With -singlefile, pdftoppm adds ".png" but no page number to the given name, which is why
    // the reader below is given that name plus ".png". The crop converts millimetres to whole
    // pixels, rounding down: 55 mm becomes 55 * 300 / 25.4 = 649. It starts 10 mm above the code
    // and is 20 mm taller, which leaves 10 mm below it as well.
    run_tool("pdftoppm -r 300 -png -singlefile -x " + px(55) + " -y " + px(QR_TOP - 10) + " -W " +
             px(70) + " -H " + px(QR_SIZE + 20) + " -f " + p + " -l " + p + " " + pdf.path() + " " +
             image.string());
    std::string out;
    FILE* pipe = ::popen(
        ("ZXingReader -format QRCode -bytes " + image.string() + ".png 2>/dev/null").c_str(), "r");
    // popen starts a shell, so a missing reader doesn't show here; it gives empty output instead.
    // Both cases return an empty string, which the callers' comparisons then report as a failure.
    if (pipe == nullptr) return out;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    // Returned untrimmed, since blank fields at the end count as lines and one test compares the
    // whole text with the payload byte for byte.
    return out;
}

// swissqrbill's verdict on each payload, in their order.
std::vector<std::string> checked_all(const std::vector<std::string>& payloads) {
    // Writes the payloads to numbered files and runs the checker over them in one shell loop, one
    // node process for each. Needs at least one payload, because the last index is size() - 1 of
    // an unsigned type.
    zelmo::testing::TempDir dir("zelmo-address-checks");
    // The index in the file name ties a verdict to its payload. The temporary stream closes at the
    // end of each statement, so the files are complete before node reads them.
    for (std::size_t i = 0; i < payloads.size(); ++i)
        std::ofstream(dir.path() / ("p" + std::to_string(i) + ".txt"), std::ios::binary)
            << payloads[i];
    const std::string script = (e2e_dir() / "lib" / "qr_bill_check.js").string();
    // Three payloads give "seq 0 2" and the files p0.txt to p2.txt. Keeping one output line for
    // each, errors included, makes the line number equal the payload's index.
    const std::string command = "cd " + dir.path().string() + " && for i in $(seq 0 " +
                                std::to_string(payloads.size() - 1) + "); do node " + script +
                                " p$i.txt 2>&1 | head -n 1; done";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    std::vector<std::string> verdicts;
    // Ends when start reaches the end of the text, so the last newline adds no empty verdict:
    // "valid\nvalid\n" gives two entries. This differs from lines_of, which keeps a trailing empty
    // line.
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        verdicts.push_back(out.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return verdicts;
}

// swissqrbill's verdict on a payload: "valid", or "invalid: " and why.
std::string checked(const std::string& payload) {
    // Returns the checker's whole output without its final newlines, error output included, so a
    // script that can't run shows its message in the failed comparison. If the pipe can't be
    // opened the result is empty, which isn't "valid" either.
    zelmo::testing::TempDir dir("zelmo-address-check");
    const auto file = dir.path() / "payload.txt";
    std::ofstream(file, std::ios::binary) << payload;
    FILE* pipe = ::popen(("node " + (e2e_dir() / "lib" / "qr_bill_check.js").string() + " " +
                          file.string() + " 2>&1")
                             .c_str(),
                         "r");
    std::string out;
    if (pipe == nullptr) return out;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Splits without dropping anything, because a field of the bill is known by its line number alone:
// "a\n\nb" gives "a", "", "b", and an empty payload gives one empty line.
std::vector<std::string> lines_of(const std::string& payload) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = payload.find('\n', start);
        // At the last line end is npos; substr cuts the too large length down to the rest of the
        // text.
        lines.push_back(payload.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// Must stay above CASES, which copies it: within one source file such constants are initialised in
// the order of their definitions.
const std::string LONG_NAME =  // 80 characters with an emoji among its words
    "Genossenschaft f\u00fcr Landwirtschaft \U0001F331 und Gartenbau der Kantone Thurgau und "
    "Z\u00fcrich";

struct Case {
    const char* name;
    std::string customer;
    std::string address;
    // name, street, house number, postal code, town, country; empty: left out of the bill
    std::vector<std::string> debtor;
    std::vector<std::string> notice;  // parts of the notice; empty: no notice
};

// The rows fix how lines are merged or dropped. A c/o joins the name if both fit in 70 characters:
// "Hans Muster, c/o Muster AG" does, but the foundation's 57 characters plus 37 for the separator
// and c/o make 94, so the c/o goes to the notice. A post office box joins the street, and the
// house number then stays in the street field. The long name loses its emoji and is still 78
// characters; it ends after "Thurgau" at 67, since " und" would make 71.
const Case CASES[] = {
    {"ordinary",
     "Bäckerei Sonnenschein GmbH",
     "Seestrasse 4\n8800 Thalwil",
     {"Bäckerei Sonnenschein GmbH", "Seestrasse", "4", "8800", "Thalwil", "CH"},
     {}},
    {"Vaduz with its country after a comma",
     "Hilti Anna",
     "Äulestrasse 5\n9490 Vaduz, Liechtenstein",
     {"Hilti Anna", "Äulestrasse", "5", "9490", "Vaduz", "LI"},
     {}},
    {"Vaduz by its postal code",
     "Hilti Anna",
     "Äulestrasse 5\n9490 Vaduz",
     {"Hilti Anna", "Äulestrasse", "5", "9490", "Vaduz", "LI"},
     {}},
    {"Konstanz without a country",
     "Seehotel Konstanz",
     "Marktstätte 1\n78462 Konstanz",
     {},
     {"Name und Adresse des Kunden fehlen", "«78462» ist keine Schweizer PLZ", "von Hand"}},
    {"Milano without a country",
     "Rossi Srl",
     "Via Roma 1\n20121 Milano",
     {},
     {"Name und Adresse des Kunden fehlen", "«20121» ist keine Schweizer PLZ"}},
    {"Milano with its country",
     "Rossi Srl",
     "Via Roma 1\n20121 Milano\nItalia",
     {"Rossi Srl", "Via Roma", "1", "20121", "Milano", "IT"},
     {}},
    {"Konstanz with the vehicle prefix",
     "Seehotel Konstanz",
     "Marktstätte 1\nD-78462 Konstanz",
     {"Seehotel Konstanz", "Marktstätte", "1", "78462", "Konstanz", "DE"},
     {}},
    {"one pasted line",
     "Muster AG",
     "Bahnhofstrasse 1, 8001 Zürich",
     {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
     {}},
    {"c/o line",
     "Hans Muster",
     "c/o Muster AG\nBahnhofstrasse 1\n8001 Zürich",
     {"Hans Muster, c/o Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
     {}},
    {"c/o line beside a long name",
     "Stiftung für die Förderung des Handwerks im Kanton Zürich",
     "c/o Treuhandbüro Meier & Partner AG\nBahnhofstrasse 1\n8001 Zürich",
     {"Stiftung für die Förderung des Handwerks im Kanton Zürich", "Bahnhofstrasse", "1", "8001",
      "Zürich", "CH"},
     {"Hinweis zum QR-Zahlteil: ", "«c/o Treuhandbüro Meier & Partner AG» fehlt"}},
    {"street and post office box",
     "Muster AG",
     "Bahnhofstrasse 5\nPostfach 123\n8021 Zürich",
     {"Muster AG", "Bahnhofstrasse 5, Postfach 123", "", "8021", "Zürich", "CH"},
     {}},
    {"post office box alone",
     "Muster AG",
     "Postfach 123\n8021 Zürich",
     {"Muster AG", "Postfach 123", "", "8021", "Zürich", "CH"},
     {}},
    {"80 characters with an emoji",
     LONG_NAME,
     "Feldweg 3\n8500 Frauenfeld",
     {"Genossenschaft für Landwirtschaft und Gartenbau der Kantone Thurgau", "Feldweg", "3", "8500",
      "Frauenfeld", "CH"},
     {"Hinweis zum QR-Zahlteil: ", "fehlen die Zeichen «\U0001F331»", "gekürzt",
      "(höchstens 70 Zeichen)"}},
    {"a name in Hebrew letters",
     "\u05D9\u05E8\u05D5\u05E9\u05DC\u05D9\u05DD \u05D1\u05E2\"\u05DE",
     "Langstrasse 10\n8004 Zürich",
     {},
     {"Name und Adresse des Kunden fehlen", "keine lateinische Schreibweise", "«Zahlbar durch»"}},
    {"a name in Arabic letters",
     "\u0634\u0631\u0643\u0629 \u0627\u0644\u0646\u0648\u0631",
     "Langstrasse 10\n8004 Zürich",
     {},
     {"Name und Adresse des Kunden fehlen", "keine lateinische Schreibweise"}},
    {"a number with a letter",
     "Dupont SA",
     "Route de Genève 12a\n1204 Genève",
     {"Dupont SA", "Route de Genève", "12a", "1204", "Genève", "CH"},
     {}},
    {"a street without a number",
     "Gasthaus Linde",
     "Dorfplatz\n3655 Sigriswil",
     {"Gasthaus Linde", "Dorfplatz", "", "3655", "Sigriswil", "CH"},
     {}},
    {"a department line",
     "Muster AG",
     "Abteilung Einkauf\nBahnhofstrasse 1\n8001 Zürich",
     {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
     {"Hinweis zum QR-Zahlteil: ", "«Abteilung Einkauf» fehlt"}},
    {"no address", "Muster AG", "", {}, {"Name und Adresse des Kunden fehlen", "keine Adresse"}},
};

// Each case is followed along two routes from the same invoice: through the PDF to the decoded
// code and the page text, and through bill_notice to the message. A wrong reading of an address
// therefore shows in the code, in the printed text or in the notice.
TEST(QrBillAddresses, EveryTypedAddressReachesTheCodeOrTheNotice) {
    if (checker_missing())
        ZELMO_SERVER_MISSING("npm swissqrbill is not installed (tests/e2e/run --install-only)");
    const core::PdfSettings settings = zelmo::testing::example_bill_settings();
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no customer or address is carried over from the one before.
        // The settings above are shared because the loop doesn't change them.
        core::Invoice invoice = zelmo::testing::example_invoice(2);
        invoice.customer = c.customer;
        invoice.details["customer_address"] = c.address;
        const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
        const int pages = pdf.pages();
        // With two positions the document has one invoice page and the bill as its last page,
        // which is the page decoded below. A different count ends the whole test here, not just
        // this case.
        ASSERT_EQ(pages, 2);
        const std::string payload = printed_code(pdf, pages);
        EXPECT_EQ(checked(payload), "valid");
        const std::vector<std::string> lines = lines_of(payload);
        // Asserted rather than expected, because the checks below index the lines directly and a
        // short payload would be read past its end.
        ASSERT_EQ(lines.size(), 31u) << payload;
        const std::string bill_text = pdf.page_text(pages);
        if (c.debtor.empty()) {
            for (std::size_t i = 20; i < 27; ++i) EXPECT_EQ(lines[i], "") << i;
            EXPECT_THAT(bill_text, HasSubstr("Zahlbar durch (Name/Adresse)"));
        } else {
            EXPECT_EQ(lines[20], "S");
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 21, lines.begin() + 27), c.debtor);
            EXPECT_THAT(bill_text, Not(HasSubstr("Zahlbar durch (Name/Adresse)")));
        }
        // No blank runs in any field of the code.
        for (const std::string& line : lines) EXPECT_EQ(line.find("  "), std::string::npos);
        // Takes the same invoice and settings as the PDF, so the message is compared with what
        // this bill really leaves out.
        const std::string notice = bill_notice(invoice, &settings);
        if (c.notice.empty()) {
            // A debtor that fits in full must give no message at all, so an unexpected hint also
            // fails the case.
            EXPECT_EQ(notice, "");
        } else {
            EXPECT_THAT(notice, ::testing::StartsWith("Hinweis zum QR-Zahlteil: "));
            for (const std::string& part : c.notice) EXPECT_THAT(notice, HasSubstr(part));
        }
    }
}

// The creditor goes through the same reader: Vaduz is Liechtenstein, a pasted line
// is street and town, and the code stays valid.
TEST(QrBillAddresses, CreditorReadAsAnyParty) {
    if (checker_missing())
        ZELMO_SERVER_MISSING("npm swissqrbill is not installed (tests/e2e/run --install-only)");
    struct Creditor {
        const char* address;
        std::vector<std::string> fields;  // street, house number, postal code, town, country
    };
    // The last row shows two rules at once: the box joins the street, leaving the house number
    // field empty, and the country line becomes the code CH instead of a part of the town.
    const Creditor cases[] = {
        {"Äulestrasse 5\n9490 Vaduz, Liechtenstein", {"Äulestrasse", "5", "9490", "Vaduz", "LI"}},
        {"Äulestrasse 5\n9490 Vaduz", {"Äulestrasse", "5", "9490", "Vaduz", "LI"}},
        {"Bahnhofstrasse 12, 8001 Zürich", {"Bahnhofstrasse", "12", "8001", "Zürich", "CH"}},
        {"Werkstrasse 5\nPostfach\n8400 Winterthur\nSchweiz",
         {"Werkstrasse 5, Postfach", "", "8400", "Winterthur", "CH"}},
    };
    for (const Creditor& c : cases) {
        SCOPED_TRACE(c.address);
        // Made inside the loop because the creditor's address is overwritten for each case; the
        // customer stays the example's own.
        core::PdfSettings settings = zelmo::testing::example_bill_settings();
        settings.document_options["bank_creditor_address"] = c.address;
        const core::Invoice invoice = zelmo::testing::example_invoice(2);
        const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
        const std::string payload = printed_code(pdf, pdf.pages());
        EXPECT_EQ(checked(payload), "valid");
        const std::vector<std::string> lines = lines_of(payload);
        ASSERT_EQ(lines.size(), 31u) << payload;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 11), c.fields);
    }
}

// Families of real addresses, as creditor and customer at once, reach the code as
// their country writes them: the payload of spellings taken across each family,
// checked by swissqrbill, and for each family a rendered bill whose printed code
// (ZXingReader) is that payload and whose text shows the addresses.
TEST(QrBillAddresses, RealAddressFamiliesReachTheBillAsTheirCountryWritesThem) {
    if (checker_missing())
        ZELMO_SERVER_MISSING("npm swissqrbill is not installed (tests/e2e/run --install-only)");
    // Filled side by side, so a verdict's index later finds both the payload and the label of its
    // spelling.
    std::vector<std::string> payloads, labels;
    // Lies outside the temporary directories, so the images are still there after the test.
    const auto artifacts = e2e_dir() / "artifacts";
    std::filesystem::create_directories(artifacts);
    // Inside this namespace a plain "testing" means the nested one with the address families.
    // GoogleTest's own names need the leading "::", and the PDF helpers need zelmo::testing.
    for (const testing::Family& family : testing::address_families()) {
        const std::vector<testing::Spelled> spellings = testing::spellings_of(family);
        // Taken across the family: every line order and postal spelling shows up.
        const std::size_t step = spellings.size() / 8 + 1;
        bool rendered = false;
        for (std::size_t i = 0; i < spellings.size(); ++i) {
            const testing::Spelled& s = spellings[i];
            // Picks the first spelling with both a c/o and an attention line, so the one rendered
            // bill of a family can show that the first is printed and the second isn't.
            const bool render = !rendered && !s.care_of.empty() && !s.attention.empty();
            // Zürich has 30 pairs of postal and country line, times 16 orders, times 2 for NFD,
            // which makes 960 spellings. The step is 960 / 8 + 1 = 121, so indexes 0, 121 and on
            // to 847 are taken, eight in all, plus index 10 for the rendering. The added 1 also
            // keeps the step from being zero for a small family.
            if (i % step != 0 && !render) continue;
            SCOPED_TRACE(s.label);
            core::PdfSettings settings = zelmo::testing::example_bill_settings();
            settings.document_options["bank_creditor_name"] = "Druckerei Muster AG";
            settings.document_options["bank_creditor_address"] = s.address;
            core::Invoice invoice = zelmo::testing::example_invoice(2);
            invoice.customer = "Muster AG";
            invoice.details["customer_address"] = s.address;
            // Most spellings end at the payload, which is built here without a PDF, so many can be
            // checked for the cost of few renderings.
            const BillDecision decision = bill_decision(invoice, &settings);
            const std::string payload =
                qr_payload(invoice, pdf::document_options(&settings, "invoice"), decision.amount);
            const std::vector<std::string> lines = lines_of(payload);
            ASSERT_EQ(lines.size(), 31u) << payload;
            // Comes from the family and not from the typed text. The NFD spellings carry the same
            // expected values, so decomposed input has to reach the payload in composed form.
            const std::vector<std::string> place = {s.street, s.house, s.postal_code, s.town,
                                                    s.country};
            // The c/o is expected as typed, so "C/O" keeps its capitals, and it belongs after the
            // name wherever it stood in the address.
            const std::string care = s.care_of.empty() ? "" : ", " + s.care_of;
            EXPECT_EQ(lines[5], "Druckerei Muster AG" + care);
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 11), place);
            EXPECT_EQ(lines[20], "S");
            EXPECT_EQ(lines[21], "Muster AG" + care);
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 22, lines.begin() + 27), place);
            payloads.push_back(payload);
            labels.push_back(s.label);
            if (!render) continue;
            rendered = true;
            const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
            const int pages = pdf.pages();
            // Equality with the payload links the two routes: the swissqrbill verdict on the
            // payload at the end then holds for the printed code as well.
            EXPECT_EQ(printed_code(pdf, pages), payload);
            const std::string text = pdf.page_text(pages);
            EXPECT_THAT(text, HasSubstr(s.town));
            EXPECT_THAT(text, HasSubstr("Muster Treuhand AG"));
            EXPECT_THAT(text, Not(HasSubstr("Anna Muster")));
            // For the eye.
            std::string name = family.label.substr(0, family.label.find(' '));
            // Turns the label's first word into a file name: "Büsingen, German ..." gives
            // "Büsingen". A label without a blank, such as "Vaduz", is used whole.
            std::erase(name, ',');
            run_tool("pdftoppm -r 60 -png -singlefile -f " + std::to_string(pages) + " -l " +
                     std::to_string(pages) + " " + pdf.path() + " " +
                     (artifacts / ("qr-bill-family-" + name)).string());
        }
        // Fails if no spelling of the family had both extra lines, since the rendered checks would
        // otherwise be skipped unnoticed.
        EXPECT_TRUE(rendered) << family.label;
    }
    const std::vector<std::string> verdicts = checked_all(payloads);
    // A checker run that prints nothing leaves out a line and would shift the later verdicts, so
    // the counts must match before they are paired by index.
    ASSERT_EQ(verdicts.size(), payloads.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i)
        EXPECT_EQ(verdicts[i], "valid") << labels[i] << "\n" << payloads[i];
}

}  // namespace
}  // namespace zelmo::rendering::qr_bill
