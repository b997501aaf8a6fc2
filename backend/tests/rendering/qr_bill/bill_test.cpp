#include "app/rendering/qr_bill/bill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/core/values/text/utf8.h"
#include "app/rendering/pdf/documents.h"
#include "app/rendering/qr_bill/payload.h"
#include "rendering/pdf/layout_checker.h"
#include "rendering/pdf/worked_example.h"
#include "support/server_required.h"

namespace zelmo::rendering::qr_bill {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zelmo::testing::PdfFile;
using zelmo::testing::run_tool;
using zelmo::testing::Word;

core::PdfSettings bill_settings(const Json& changes = Json::object()) {
    core::PdfSettings settings = zelmo::testing::example_settings();
    settings.document_options["bank_iban"] = "CH44 3199 9123 0008 8901 2";
    settings.document_options["bank_qr_reference"] = "";
    settings.document_options["bank_creditor_name"] = "Druckerei Müller & Söhne AG";
    settings.document_options["bank_creditor_address"] = "Bahnhofstrasse 12\n8001 Zürich";
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        settings.document_options[it.key()] = it.value();
    }
    return settings;
}

core::Invoice example_invoice(int positions = 3) {
    const core::Quote q = zelmo::testing::example_quote(positions);
    core::Invoice invoice;
    invoice.id = 21;
    invoice.owner_id = 1;
    invoice.number = "RE-2026-0042";
    invoice.customer = "Bäckerei Sonnenschein GmbH";
    invoice.status = "Offen";
    invoice.total = q.total;
    invoice.created_at = q.created_at;
    invoice.details = q.details;
    invoice.details["items"] = q.items;
    invoice.details["customer_address"] = "Seestrasse 4\n8800 Thalwil";
    invoice.details["quote_number"] = q.number;
    return invoice;
}

std::string payload_of(const core::Invoice& invoice, const core::PdfSettings& settings) {
    return qr_payload(invoice, pdf::document_options(&settings, "invoice"),
                      bill_decision(invoice, &settings).amount);
}

// A page as an image; with a crop only that box of it (mm from the top-left corner).
struct Crop {
    double left = 0, top = 0, width = 0, height = 0;
};
struct PageImage {
    zelmo::testing::TempDir dir{"zelmo-bill-test"};
    std::string path;
    PageImage(const std::string& pdf_path, int page, int dpi, bool gray = false,
              std::optional<Crop> crop = std::nullopt) {
        const std::string p = std::to_string(page);
        std::string box;
        if (crop) {
            auto px = [&](double mm) { return std::to_string(static_cast<int>(mm * dpi / 25.4)); };
            box = " -x " + px(crop->left) + " -y " + px(crop->top) + " -W " + px(crop->width) +
                  " -H " + px(crop->height);
        }
        run_tool("pdftoppm -r " + std::to_string(dpi) + (gray ? " -gray" : " -png") + box +
                 " -singlefile -f " + p + " -l " + p + " " + pdf_path + " " +
                 (dir.path() / "page").string());
        path = (dir.path() / (gray ? "page.pgm" : "page.png")).string();
    }
};

// The code's area at 600 dpi: where the modules and their clear zone lie.
const Crop CODE_AREA{55, QR_TOP - 10, 70, QR_SIZE + 20};

std::string decoded(const std::string& png) {
    std::string out;
    FILE* pipe =
        ::popen(("ZXingReader -format QRCode -bytes " + png + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::vector<std::string> payload_lines(const std::string& payload) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = payload.find('\n', start);
        lines.push_back(payload.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string python_check(const std::string& payload) {
    // Independent of our code: python-stdnum checks the IBAN and the QR
    // reference (its mod-10 is the same recursive algorithm).
    zelmo::testing::TempDir dir("zelmo-bill-py");
    const auto file = dir.path() / "payload.txt";
    std::ofstream(file, std::ios::binary) << payload;
    return run_tool(
        "/usr/bin/python3 -c \"import sys; from stdnum import iban; from stdnum.iso7064 import "
        "mod_97_10;"
        "from stdnum.ch import esr;"
        "l=open(sys.argv[1],encoding='utf-8').read().split('\\n');"
        "print(len(l), iban.is_valid(l[3]), l[27], esr.is_valid(l[28]) if l[27]=='QRR' else "
        "'-')\" " +
        file.string());
}

// A grey image read back, for measuring in millimetres.
struct Gray {
    int width = 0, height = 0;
    double px_per_mm = 0;
    double origin_x = 0, origin_y = 0;  // mm of the page at the image's first pixel
    std::vector<unsigned char> pixels;
    Gray(const std::string& pgm, int dpi, const Crop& crop = {})
        : px_per_mm(dpi / 25.4),
          origin_x(static_cast<int>(crop.left * dpi / 25.4) / (dpi / 25.4)),
          origin_y(static_cast<int>(crop.top * dpi / 25.4) / (dpi / 25.4)) {
        std::ifstream in(pgm, std::ios::binary);
        std::string magic;
        int max = 0;
        in >> magic >> width >> height >> max;
        in.get();
        pixels.resize(static_cast<std::size_t>(width) * height);
        in.read(reinterpret_cast<char*>(pixels.data()),
                static_cast<std::streamsize>(pixels.size()));
    }
    bool dark(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] < 128; }
    // The dark pixels' bounds inside the box, in mm; empty when none is dark.
    std::optional<std::array<double, 4>> bounds(double left, double top, double right,
                                                double bottom) const {
        left -= origin_x, right -= origin_x, top -= origin_y, bottom -= origin_y;
        int x0 = width, y0 = height, x1 = -1, y1 = -1;
        for (int y = static_cast<int>(top * px_per_mm); y < bottom * px_per_mm; ++y) {
            for (int x = static_cast<int>(left * px_per_mm); x < right * px_per_mm; ++x) {
                if (!dark(x, y)) continue;
                x0 = std::min(x0, x), y0 = std::min(y0, y);
                x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
        }
        if (x1 < 0) return std::nullopt;
        return std::array<double, 4>{origin_x + x0 / px_per_mm, origin_y + y0 / px_per_mm,
                                     origin_x + (x1 + 1) / px_per_mm,
                                     origin_y + (y1 + 1) / px_per_mm};
    }
};

// The line of a page's text that holds the needle; empty when none does.
std::string line_with(const std::string& text, const std::string& needle) {
    const std::size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    const std::size_t start = text.rfind('\n', at);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, text.find('\n', at) - from);
}

std::vector<Word> bill_words(const PdfFile& pdf, int page) {
    std::vector<Word> out;
    for (const Word& w : pdf.words())
        if (w.page == page && w.y_min >= BILL_TOP) out.push_back(w);
    return out;
}

TEST(QrBillPage, CodeDecodesToThePayload) {
    struct Case {
        const char* name;
        Json options;
        int positions;
    };
    const Case cases[] = {
        {"QR-IBAN, generated reference", Json::object(), 3},
        {"ordinary IBAN", {{"bank_iban", "CH93 0076 2011 6238 5295 7"}}, 3},
        {"two body pages", {{"bank_qr_reference", "21 00000 00003 13947 14300 09017"}}, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core::PdfSettings settings = bill_settings(c.options);
        const core::Invoice invoice = example_invoice(c.positions);
        const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
        const int pages = pdf.pages();
        ASSERT_GE(pages, 2);
        const std::string payload = payload_of(invoice, settings);
        const PageImage image(pdf.path(), pages, 300);
        EXPECT_EQ(decoded(image.path), payload);
        EXPECT_THAT(run_tool("ZXingReader -format QRCode " + image.path),
                    HasSubstr("EC Level:   M"));
        const std::string checked = python_check(payload);
        EXPECT_THAT(checked, HasSubstr("31 True"));
        EXPECT_THAT(checked, ::testing::AnyOf(HasSubstr("QRR True"), HasSubstr("NON -")));
        // The bill page holds nothing of the body, and no body page a bill.
        EXPECT_THAT(pdf.page_text(pages), Not(HasSubstr("Rechnungsnummer")));
        for (int p = 1; p < pages; ++p) EXPECT_THAT(pdf.page_text(p), Not(HasSubstr("Zahlteil")));
        EXPECT_THAT(pdf.page_text(pages), HasSubstr("Zahlteil"));
    }
}

TEST(QrBillPage, NoBillPageWithoutIban) {
    const core::PdfSettings settings = bill_settings({{"bank_iban", ""}});
    const PdfFile pdf(pdf::invoice_pdf(example_invoice(), &settings));
    EXPECT_EQ(pdf.pages(), 1);
    EXPECT_THAT(pdf.text(), Not(HasSubstr("Zahlteil")));
}

TEST(QrBillPage, HintInsteadOfAnInvalidCode) {
    struct Case {
        Json options;
        std::string currency;
        const char* hint;
    };
    const Case cases[] = {
        {{{"bank_iban", "   "}}, "CHF", "IBAN fehlt."},
        {{{"bank_iban", "CH44 3199 9123 0008 8901 3"}}, "CHF", "IBAN ist ungültig."},
        {Json::object(), "USD", "Währung muss CHF oder EUR sein."},
        {{{"bank_creditor_address", "Postfach"}, {"provider_address", ""}},
         "CHF",
         "PLZ und Ort des Zahlungsempfängers fehlen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        const core::PdfSettings settings = bill_settings(c.options);
        core::Invoice invoice = example_invoice();
        invoice.currency = c.currency;
        const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
        ASSERT_EQ(pdf.pages(), 2);  // one body page and the bill
        const std::string text = pdf.page_text(2);
        EXPECT_THAT(text, HasSubstr(c.hint));
        EXPECT_THAT(text, HasSubstr("Empfangsschein"));
        // Nothing a payer could take for a payable bill.
        EXPECT_THAT(text, Not(HasSubstr("Konto / Zahlbar an")));
        const PageImage image(pdf.path(), 2, 300);
        EXPECT_EQ(decoded(image.path), "") << "a code was printed";
    }
}

// Bill page or not by the invoice's status and payments, and the amount the code asks for.
TEST(QrBillPage, BillAmountFollowsTheOpenAmount) {
    const core::PdfSettings settings = bill_settings();
    const double payable = bill_decision(example_invoice(), &settings).amount;
    ASSERT_GT(payable, 300);
    const Json part_paid = Json::array({{{"id", 1}, {"date", "2026-03-01"}, {"amount", 300}}});
    const Json all_paid = Json::array({{{"id", 1}, {"date", "2026-03-01"}, {"amount", payable}}});
    char open_text[32];
    std::snprintf(open_text, sizeof open_text, "%.2f", payable - 300);
    char full_text[32];
    std::snprintf(full_text, sizeof full_text, "%.2f", payable);
    struct Case {
        const char* name;
        std::string status;
        Json details;  // merged into the invoice's details
        double total;  // < 0: the example's
        bool has_bill;
        std::string amount_line;  // line 19 of the code, or the notice
    };
    const Case cases[] = {
        {"Entwurf", "Entwurf", Json::object(), -1, true, full_text},
        {"Offen", "Offen", Json::object(), -1, true, full_text},
        {"Teilbezahlt", "Teilbezahlt", {{"payments", part_paid}}, -1, true, open_text},
        {"Überfällig, partly paid",
         "Überfällig",
         {{"payments", part_paid}, {"due_date", "2020-01-31"}},
         -1,
         true,
         open_text},
        {"Überfällig, unpaid", "Überfällig", {{"due_date", "2020-01-31"}}, -1, true, full_text},
        {"Bezahlt", "Bezahlt", {{"payments", all_paid}}, -1, false, "Diese Rechnung ist bezahlt."},
        {"Storniert", "Storniert", Json::object(), -1, false, "Diese Rechnung ist storniert."},
        {"Storniert after a payment",
         "Storniert",
         {{"payments", part_paid}},
         -1,
         false,
         "Diese Rechnung ist storniert."},
        {"Restbetrag übertragen",
         "Restbetrag übertragen",
         {{"payments", part_paid},
          {"remaining_invoice_id", 22},
          {"remaining_invoice_number", "RE-2026-0043"},
          {"remaining_transferred_amount", payable - 300}},
         -1,
         false,
         "Der Restbetrag wurde in Rechnung RE-2026-0043 übertragen."},
        {"total 0", "Entwurf", Json::object(), 0, false,
         "Diese Rechnung weist keinen zu zahlenden Betrag aus."},
        {"total below 0", "Offen", Json::object(), -250, false,
         "Diese Rechnung weist keinen zu zahlenden Betrag aus."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Invoice invoice = example_invoice();
        invoice.status = c.status;
        for (auto it = c.details.begin(); it != c.details.end(); ++it)
            invoice.details[it.key()] = it.value();
        if (c.total != -1) invoice.total = c.total;
        const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
        const int pages = pdf.pages();
        if (!c.has_bill) {
            EXPECT_EQ(pages, 1);
            EXPECT_THAT(pdf.text(), Not(HasSubstr("Zahlteil")));
            EXPECT_THAT(pdf.text(), HasSubstr(c.amount_line));
            const PageImage image(pdf.path(), pages, 150);
            EXPECT_EQ(decoded(image.path), "");
            continue;
        }
        ASSERT_EQ(pages, 2);
        const PageImage image(pdf.path(), 2, 300, false, CODE_AREA);
        const std::vector<std::string> lines = payload_lines(decoded(image.path));
        ASSERT_EQ(lines.size(), 31u);
        EXPECT_EQ(lines[18], c.amount_line);
        // The printed amount is the code's, blanks between thousands.
        std::string printed = c.amount_line;
        printed.insert(printed.size() - 6, " ");
        EXPECT_THAT(pdf.page_text(2), HasSubstr(printed));
        // A bill for less than the total: the summary says what is paid and what is open.
        const std::string body = pdf.page_text(1);
        if (c.amount_line == open_text) {
            EXPECT_THAT(line_with(body, "Bereits bezahlt"), HasSubstr("CHF 300.00"));
            const std::string open_line = line_with(body, "Offener Betrag");
            EXPECT_EQ(open_line.substr(open_line.rfind("CHF")), pdf::money(payable - 300));
            EXPECT_LT(body.find("Total inkl. MWST"), body.find("Offener Betrag"));
        } else {
            EXPECT_THAT(body, Not(HasSubstr("Bereits bezahlt")));
            EXPECT_THAT(body, Not(HasSubstr("Offener Betrag")));
        }
    }
}

TEST(QrBillPage, AddressTableDecodesToStructuredAddresses) {
    struct Case {
        const char* address;
        std::vector<std::string> fields;  // street, house, code, town, country; empty: left out
    };
    const Case cases[] = {
        {"Bahnhofstrasse 1\nCH-8001 Zürich", {"Bahnhofstrasse", "1", "8001", "Zürich", "CH"}},
        {"Bahnhofstrasse 1\n8001 Zürich", {"Bahnhofstrasse", "1", "8001", "Zürich", "CH"}},
        {"Städtle 5\nFL-9490 Vaduz", {"Städtle", "5", "9490", "Vaduz", "LI"}},
        {"Seestrasse 3\nD-78462 Konstanz\nDeutschland",
         {"Seestrasse", "3", "78462", "Konstanz", "DE"}},
        {"8001 Zürich", {"", "", "8001", "Zürich", "CH"}},
        {"Bahnhofstrasse 1", {}},
        {"Zürich", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // As debtor: complete, or left out with the blank box.
        core::Invoice invoice = example_invoice();
        invoice.details["customer_address"] = c.address;
        const core::PdfSettings settings = bill_settings();
        {
            const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
            const PageImage image(pdf.path(), pdf.pages(), 300, false, CODE_AREA);
            const auto lines = payload_lines(decoded(image.path));
            ASSERT_EQ(lines.size(), 31u);
            if (c.fields.empty()) {
                for (std::size_t i = 20; i < 27; ++i) EXPECT_EQ(lines[i], "") << i;
                EXPECT_THAT(pdf.page_text(pdf.pages()), HasSubstr("Zahlbar durch (Name/Adresse)"));
            } else {
                EXPECT_EQ(lines[20], "S");
                EXPECT_EQ(lines[21], invoice.customer);
                EXPECT_EQ(std::vector<std::string>(lines.begin() + 22, lines.begin() + 27),
                          c.fields);
            }
        }
        // As creditor: complete, or the hint in place of the code.
        const core::PdfSettings creditor =
            bill_settings({{"bank_creditor_address", c.address}, {"provider_address", ""}});
        const PdfFile pdf(pdf::invoice_pdf(example_invoice(), &creditor));
        const PageImage image(pdf.path(), pdf.pages(), 300, false, CODE_AREA);
        const std::string payload = decoded(image.path);
        if (c.fields.empty()) {
            EXPECT_EQ(payload, "");
            EXPECT_THAT(pdf.page_text(pdf.pages()), HasSubstr("des Zahlungsempfängers"));
        } else {
            const auto lines = payload_lines(payload);
            ASSERT_EQ(lines.size(), 31u);
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 11), c.fields);
        }
    }
}

// The worked example's sections, headings and fonts.
TEST(QrBillPage, SectionsHeadingsAndFonts) {
    const core::PdfSettings settings =
        bill_settings({{"bank_qr_reference", "21 00000 00003 13947 14300 09017"}});
    const PdfFile pdf(pdf::invoice_pdf(example_invoice(), &settings));
    ASSERT_EQ(pdf.pages(), 2);
    // The words of the receipt, of the payment part's information column and of the
    // rest of the payment part, each in reading order.
    std::vector<Word> sorted = bill_words(pdf, 2);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Word& a, const Word& b) {
        return std::round(a.y_min * 4) < std::round(b.y_min * 4);
    });
    std::string receipt, information, payment, words;
    for (const Word& w : sorted) {
        (w.x_min < RECEIPT_WIDTH ? receipt
         : w.x_min >= 118        ? information
                                 : payment) += w.text + " ";
        words += w.text + " ";
    }
    EXPECT_EQ(receipt,
              "Empfangsschein Konto / Zahlbar an CH44 3199 9123 0008 8901 2 Druckerei Müller & "
              "Söhne AG Bahnhofstrasse 12 8001 Zürich Referenz 21 00000 00003 13947 14300 09017 "
              "Zahlbar durch Bäckerei Sonnenschein GmbH Seestrasse 4 8800 Thalwil Währung Betrag "
              "CHF 800.70 Annahmestelle ");
    EXPECT_EQ(information,
              "Konto / Zahlbar an CH44 3199 9123 0008 8901 2 Druckerei Müller & Söhne AG "
              "Bahnhofstrasse 12 8001 Zürich Referenz 21 00000 00003 13947 14300 09017 "
              "Zusätzliche Informationen Rechnung RE-2026-0042 Zahlbar durch Bäckerei "
              "Sonnenschein GmbH Seestrasse 4 8800 Thalwil ");
    EXPECT_EQ(payment, "Zahlteil Währung Betrag CHF 800.70 ");
    for (const char* foreign : {"Zahlungsempfänger:", "Referenzart", "Betrag:", "IBAN:"})
        EXPECT_THAT(words, Not(HasSubstr(foreign)));
    // Only the faces the bill allows on the bill page.
    const std::string fonts = run_tool("pdffonts -f 2 -l 2 " + pdf.path());
    EXPECT_THAT(fonts, HasSubstr("NimbusSans-Regular"));
    EXPECT_THAT(fonts, HasSubstr("NimbusSans-Bold"));
    EXPECT_THAT(fonts, Not(HasSubstr("Narrow")));
    // Without a debtor the blank box stands in its place.
    core::Invoice anonymous = example_invoice();
    anonymous.customer = "\u05D1\u05E2\u05F4\u05DE";
    const PdfFile blank(pdf::invoice_pdf(anonymous, &settings));
    std::string blank_words;
    for (const Word& w : bill_words(blank, 2)) blank_words += w.text + " ";
    EXPECT_THAT(blank_words, HasSubstr("Zahlbar durch (Name/Adresse)"));
    EXPECT_THAT(blank_words, Not(HasSubstr("Seestrasse")));
}

std::filesystem::path e2e_dir() {
    return std::filesystem::path(ZELMO_SOURCE_RESOURCE_DIR).parent_path() / "tests" / "e2e";
}

// The longest texts the payload takes, in the widest capitals: every section stays
// inside its part and above the next one; the receipt shortens its address lines
// with a visible "…", the payment part prints them whole.
TEST(QrBillPage, LongestTextsStayInsideTheirSections) {
    struct Case {
        const char* name;
        std::string letter;
        Json options;
        bool debtor;
        std::string debtor_country;  // a country line of the debtor's address
        bool wide_number = false;    // the invoice number, and so the message, in capitals
    };
    const Case cases[] = {
        {"QR reference, W", "W", Json::object(), true, ""},
        {"QR reference, Ä, abroad",
         "\u00C4",
         {{"bank_creditor_country", "DE"}},
         true,
         "Deutschland"},
        {"no reference, M", "M", {{"bank_iban", "CH93 0076 2011 6238 5295 7"}}, true, ""},
        {"QR reference, no debtor", "W", Json::object(), false, ""},
        {"QR reference, W, message in capitals", "W", Json::object(), true, "", true},
        {"no debtor, message in capitals", "W", Json::object(), false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wide = [&](std::size_t n) {
            std::string out;
            for (std::size_t i = 0; i < n; ++i) out += c.letter;
            return out;
        };
        Json options = {{"bank_creditor_name", wide(80)},
                        {"bank_creditor_address", wide(80) + " 12345678901234567890"},
                        {"bank_creditor_city", wide(40)}};
        for (auto it = c.options.begin(); it != c.options.end(); ++it)
            options[it.key()] = it.value();
        // A Swiss creditor's code has four digits; abroad it is as long as the payload allows.
        options["bank_creditor_postal_code"] =
            options.contains("bank_creditor_country") ? "1234567890" : "1234";
        const core::PdfSettings settings = bill_settings(options);
        core::Invoice invoice = example_invoice();
        // A number in wide capitals makes the longest message.
        invoice.number = "RE-" + (c.wide_number ? wide(140) : std::string(140, '7'));
        invoice.customer = c.debtor ? wide(80) : "\u05D1\u05E2\u05F4\u05DE";
        // A Swiss debtor has a four-digit postal code; abroad the code may be as long as
        // the payload allows, and the country line says where it is.
        const std::string debtor_code = c.debtor_country.empty() ? "8001" : "1234567890";
        invoice.details["customer_address"] =
            wide(80) + " 12345678901234567890\n" + debtor_code + " " + wide(40) +
            (c.debtor_country.empty() ? "" : "\n") + c.debtor_country;
        const BillData data = bill_data(invoice, pdf::document_options(&settings, "invoice"),
                                        bill_decision(invoice, &settings).amount);
        ASSERT_EQ(data.creditor.name, wide(70));
        ASSERT_EQ(data.creditor.street, wide(70));
        ASSERT_EQ(data.debtor.has_value(), c.debtor);
        const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
        const int page = pdf.pages();
        const std::vector<Word> words = bill_words(pdf, page);
        ASSERT_FALSE(words.empty());
        const auto currency = std::find_if(words.begin(), words.end(), [](const Word& w) {
            return w.text == "Währung" && w.x_min < RECEIPT_WIDTH;
        });
        ASSERT_NE(currency, words.end());
        const std::set<std::string> fixed = {"Empfangsschein",
                                             "Zahlteil",
                                             "Währung",
                                             "Betrag",
                                             "CHF",
                                             "Annahmestelle",
                                             formatted_amount(data.amount)};
        std::string receipt, information;
        for (const Word& w : words) {
            if (fixed.count(w.text) > 0) continue;
            SCOPED_TRACE(w.text + " at " + std::to_string(w.x_min) + ", " +
                         std::to_string(w.y_min));
            if (w.x_min < RECEIPT_WIDTH) {
                // The receipt's sections: inside its 52 mm, above its amount.
                receipt += w.text;
                EXPECT_GE(w.x_min, 5 - 0.3);
                EXPECT_LE(w.x_max, 57 + 0.3);
                EXPECT_GE(w.y_min, BILL_TOP + 12 - 0.5);
                EXPECT_LE(w.y_max, currency->y_min - 0.3);
            } else {
                // The payment part's information column: beside the code, above the
                // bill's bottom margin.
                information += w.text;
                EXPECT_GE(w.x_min, 118 - 0.3);
                EXPECT_LE(w.x_max, 205 + 0.3);
                EXPECT_GE(w.y_min, BILL_TOP + 5 - 0.5);
                EXPECT_LE(w.y_max, 297 - 5 + 0.3);
            }
        }
        EXPECT_THAT(receipt, HasSubstr("…"));
        EXPECT_THAT(information, Not(HasSubstr("…")));
        for (const std::string& whole :
             {data.creditor.name, data.creditor.street, data.creditor.town, data.message}) {
            std::string squeezed = whole;
            std::erase(squeezed, ' ');
            EXPECT_THAT(information, HasSubstr(squeezed));
        }
        if (c.debtor) {
            EXPECT_THAT(information, HasSubstr(data.debtor->name));
        }
        // No line of the bill runs over another.
        zelmo::testing::LayoutCheck check;
        check.left = check.right = check.bottom = 5;
        check.top = 0;
        for (int p = 1; p < page; ++p) check.free_pages.insert(p);
        const auto faults = zelmo::testing::layout_faults(pdf, check);
        for (std::size_t i = 0; i < faults.size() && i < 5; ++i) ADD_FAILURE() << faults[i];
        // For the eye.
        const auto artifacts = e2e_dir() / "artifacts";
        std::filesystem::create_directories(artifacts);
        run_tool("pdftoppm -r 150 -png -singlefile -f " + std::to_string(page) + " -l " +
                 std::to_string(page) + " " + pdf.path() + " " +
                 (artifacts / ("qr-bill-longest-" + std::to_string(&c - cases))).string());
    }
}

// A receipt whose addresses do not fit shortens its longest value one line at a
// time: the value keeps every line that fits, so its "…" ends a line that follows
// another line of the same value, over a family of lengths and letters.
TEST(QrBillPage, TheReceiptShortensAValueOneLineAtATime) {
    struct Shape {
        std::size_t name, street,
            debtor;  // letters of the creditor's name and street, the debtor's name
    };
    const Shape shapes[] = {{70, 70, 40}, {70, 60, 60}, {70, 70, 70}, {60, 70, 50}};
    int shortened = 0;
    for (const char* letter : {"W", "M", "\u00C4"}) {
        for (const Shape& shape : shapes) {
            auto wide = [&](std::size_t n) {
                std::string out;
                for (std::size_t i = 0; i < n; ++i) out += letter;
                return out;
            };
            SCOPED_TRACE(std::string(letter) + " " + std::to_string(shape.name) + "/" +
                         std::to_string(shape.street) + "/" + std::to_string(shape.debtor));
            const core::PdfSettings settings =
                bill_settings({{"bank_creditor_name", wide(shape.name)},
                               {"bank_creditor_address", wide(shape.street) + " 12\n8001 Zürich"}});
            core::Invoice invoice = example_invoice();
            invoice.customer = wide(shape.debtor);
            const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
            // The receipt's lines from the top, each as its words.
            std::map<long, std::vector<std::string>> lines;
            for (const Word& w : bill_words(pdf, pdf.pages()))
                if (w.x_max < RECEIPT_WIDTH) lines[std::lround(w.y_min * 2)].push_back(w.text);
            auto of_the_letter = [&](const std::string& word) {
                std::string rest = word;
                if (rest.ends_with("…")) rest.resize(rest.size() - std::string("…").size());
                return !rest.empty() && rest == wide(core::utf8_length(rest));
            };
            const std::vector<std::string>* above = nullptr;
            for (const auto& [y, words] : lines) {
                if (!words.back().ends_with("…")) {
                    above = &words;
                    continue;
                }
                ++shortened;
                ASSERT_NE(above, nullptr);
                EXPECT_TRUE(of_the_letter(above->back()))
                    << "a value shortened to one line below «" << above->back() << "»";
                above = &words;
            }
        }
    }
    // The family reaches the shortening at all.
    EXPECT_GT(shortened, 0);
}

// The modules measure 46 mm at 67 mm from the left, and nothing else is drawn
// in the 5 mm around them; stored layout blocks of the old bill move nothing.
TEST(QrBillPage, CodeSizeAndQuietZone) {
    const std::pair<const char*, Json> layouts[] = {
        {"built-in", Json::object()},
        {"stored QR block of 35 mm",
         {{"qr_code", {{"x", 80}, {"y", 230}, {"width", 35}, {"height", 35}}}}},
        {"stored info block",
         {{"qr_info", {{"x", 130}, {"y", 195}, {"width", 80}, {"height", 80}}}}},
    };
    for (const auto& [name, blocks] : layouts) {
        SCOPED_TRACE(name);
        core::PdfSettings settings = bill_settings();
        Json layout = core::default_document_options()["pdf_layout"];
        for (auto it = blocks.begin(); it != blocks.end(); ++it) layout[it.key()] = it.value();
        settings.document_options["pdf_layout"] = layout;
        const PdfFile pdf(pdf::invoice_pdf(example_invoice(), &settings));
        const PageImage image(pdf.path(), 2, 600, true, CODE_AREA);
        const Gray gray(image.path, 600, CODE_AREA);
        // The separator at 62 mm is the zone's left edge and the amount headings' tops its
        // bottom edge: look just inside them. Any text or line in the zone widens the box.
        const auto box =
            gray.bounds(QR_LEFT - QR_QUIET_ZONE + 0.3, QR_TOP - QR_QUIET_ZONE,
                        QR_LEFT + QR_SIZE + QR_QUIET_ZONE, QR_TOP + QR_SIZE + QR_QUIET_ZONE - 0.1);
        ASSERT_TRUE(box);
        EXPECT_NEAR((*box)[0], QR_LEFT, 0.2);
        EXPECT_NEAR((*box)[1], QR_TOP, 0.2) << (*box)[0] << " " << (*box)[2] << " " << (*box)[3];
        EXPECT_NEAR((*box)[2] - (*box)[0], 46, 0.2);
        EXPECT_NEAR((*box)[3] - (*box)[1], 46, 0.2);
    }
}

// The separator lines: dark along 105 mm from the bottom and along 62 mm from
// the left, each broken once by the scissors.
TEST(QrBillPage, SeparatorLinesWithScissors) {
    const core::PdfSettings settings = bill_settings();
    const PdfFile pdf(pdf::invoice_pdf(example_invoice(), &settings));
    const PageImage image(pdf.path(), 2, 300, true);
    const Gray gray(image.path, 300);
    const double mm = gray.px_per_mm;
    const int line_y = static_cast<int>(BILL_TOP * mm);
    const int line_x = static_cast<int>(RECEIPT_WIDTH * mm);
    auto dark_near_row = [&](int x) {
        for (int y = line_y - 3; y <= line_y + 3; ++y)
            if (gray.dark(x, y)) return true;
        return false;
    };
    auto dark_near_column = [&](int y) {
        for (int x = line_x - 3; x <= line_x + 3; ++x)
            if (gray.dark(x, y)) return true;
        return false;
    };
    // Light stretches along each line, in mm: the gaps around the scissors.
    auto gaps = [&](auto dark_at, int from, int to) {
        std::vector<double> out;
        int light = 0;
        for (int i = from; i < to; ++i) {
            if (dark_at(i)) {
                if (light > 0) out.push_back(light / mm);
                light = 0;
            } else {
                ++light;
            }
        }
        if (light > 0) out.push_back(light / mm);
        return out;
    };
    const auto across = gaps(dark_near_row, 1, gray.width - 1);
    const auto down = gaps(dark_near_column, line_y + 4, gray.height - 1);
    EXPECT_GE(across.size(), 1u);
    EXPECT_GE(down.size(), 1u);
    for (double gap : across) EXPECT_LT(gap, 2.5);  // inside the symbol only
    for (double gap : down) EXPECT_LT(gap, 2.5);
    // The symbol itself: dark pixels off the line, around 105 mm across.
    const auto symbol = gray.bounds(100, BILL_TOP - 2, 110, BILL_TOP - 0.5);
    ASSERT_TRUE(symbol);
}

// ---- the peer: npm swissqrbill renders the same bill

Json peer_data(const BillData& data) {
    auto party = [](const StructuredAddress& a) {
        return Json{
            {"name", a.name},       {"address", a.street}, {"buildingNumber", a.house_number},
            {"zip", a.postal_code}, {"city", a.town},      {"country", a.country}};
    };
    Json creditor = party(data.creditor);
    creditor["account"] = data.iban;
    Json out = {{"currency", data.currency}, {"creditor", creditor}};
    if (data.amount > 0) out["amount"] = data.amount;
    if (data.debtor) out["debtor"] = party(*data.debtor);
    if (data.reference.type == "QRR") out["reference"] = data.reference.reference;
    if (!data.message.empty()) out["message"] = data.message;
    return out;
}

TEST(QrBillPeer, SectionsLieWhereThePeerPutsThem) {
    const std::filesystem::path script = e2e_dir() / "lib" / "qr_bill_peer.js";
    if (!std::filesystem::exists(e2e_dir() / "node_modules" / "swissqrbill") ||
        std::system("node --version >/dev/null 2>&1") != 0) {
        ZELMO_SERVER_MISSING("npm swissqrbill is not installed (tests/e2e/run --install-only)");
    }
    struct Case {
        const char* name;
        Json options;
        std::string customer;
        Json details;  // merged into the invoice's details
    };
    const Case cases[] = {
        {"worked example",
         {{"bank_qr_reference", "21 00000 00003 13947 14300 09017"}},
         "",
         Json::object()},
        {"ordinary IBAN, partly paid, debtor abroad",
         {{"bank_iban", "CH93 0076 2011 6238 5295 7"}},
         "",
         {{"customer_address", "Unter den Linden 7\n10117 Berlin\nDeutschland"},
          {"payments", Json::array({{{"id", 1}, {"date", "2026-03-01"}, {"amount", 234.5}}})}}},
        {"no debtor", Json::object(), "\u0634\u0631\u0643\u0629", Json::object()},
    };
    const auto artifacts = e2e_dir() / "artifacts";
    std::filesystem::create_directories(artifacts);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core::PdfSettings settings = bill_settings(c.options);
        core::Invoice invoice = example_invoice();
        if (!c.customer.empty()) invoice.customer = c.customer;
        for (auto it = c.details.begin(); it != c.details.end(); ++it)
            invoice.details[it.key()] = it.value();
        const Json options = pdf::document_options(&settings, "invoice");
        const BillData data = bill_data(invoice, options, bill_decision(invoice, &settings).amount);
        const PdfFile ours(pdf::invoice_pdf(invoice, &settings));
        ASSERT_EQ(ours.pages(), 2);

        zelmo::testing::TempDir dir("zelmo-bill-peer");
        const auto input = dir.path() / "bill.json";
        const auto peer_path = dir.path() / "peer.pdf";
        std::ofstream(input) << peer_data(data).dump();
        ASSERT_EQ(std::system(
                      ("node " + script.string() + " " + input.string() + " " + peer_path.string())
                          .c_str()),
                  0);
        std::ifstream in(peer_path, std::ios::binary);
        const PdfFile peer(std::string(std::istreambuf_iterator<char>(in), {}));

        // Every word of the peer's bill lies within 1.5 mm of the same word of ours, and
        // ours has no word the peer has not.
        const std::vector<Word> our_words = bill_words(ours, 2);
        const std::vector<Word> peer_words = bill_words(peer, 1);
        ASSERT_FALSE(peer_words.empty());
        std::vector<bool> used(our_words.size(), false);
        for (const Word& p : peer_words) {
            double best = 1e9;
            std::size_t at = our_words.size();
            for (std::size_t i = 0; i < our_words.size(); ++i) {
                if (used[i] || our_words[i].text != p.text) continue;
                const double d =
                    std::hypot(our_words[i].x_min - p.x_min, our_words[i].y_min - p.y_min);
                if (d < best) best = d, at = i;
            }
            ASSERT_LT(at, our_words.size()) << "missing: " << p.text;
            used[at] = true;
            EXPECT_NEAR(our_words[at].x_min, p.x_min, 1.5) << p.text;
            EXPECT_NEAR(our_words[at].y_min, p.y_min, 1.5) << p.text;
        }
        for (std::size_t i = 0; i < our_words.size(); ++i)
            EXPECT_TRUE(used[i]) << "not in the peer's bill: " << our_words[i].text;

        // Both codes carry the same payload, and both module areas measure 46 mm.
        const PageImage our_image(ours.path(), 2, 300, false, CODE_AREA);
        const PageImage peer_image(peer.path(), 1, 300, false, CODE_AREA);
        EXPECT_EQ(decoded(our_image.path), qr_payload(data));
        EXPECT_EQ(decoded(peer_image.path), decoded(our_image.path));
        for (const auto& [path, page] : {std::pair{ours.path(), 2}, std::pair{peer.path(), 1}}) {
            const PageImage image(path, page, 600, true, CODE_AREA);
            const auto box =
                Gray(image.path, 600, CODE_AREA).bounds(63, QR_TOP - 4, 117, QR_TOP + 50);
            ASSERT_TRUE(box);
            EXPECT_NEAR((*box)[2] - (*box)[0], 46, 0.2) << path;
            EXPECT_NEAR((*box)[3] - (*box)[1], 46, 0.2) << path;
        }
        // For the eye: both bills at 150 dpi.
        const std::string suffix = &c == &cases[0] ? "" : "-" + std::to_string(&c - cases);
        run_tool("pdftoppm -r 150 -png -singlefile -f 2 -l 2 " + ours.path() + " " +
                 (artifacts / ("qr-bill-ours" + suffix)).string());
        run_tool("pdftoppm -r 150 -png -singlefile " + peer.path() + " " +
                 (artifacts / ("qr-bill-peer" + suffix)).string());
    }
}

TEST(QrBillTexts, Formats) {
    EXPECT_EQ(formatted_iban("CH4431999123000889012"), "CH44 3199 9123 0008 8901 2");
    EXPECT_EQ(formatted_reference({"QRR", "210000000003139471430009017"}),
              "21 00000 00003 13947 14300 09017");
    EXPECT_EQ(formatted_reference({"SCOR", "RF18539007547034"}), "RF18 5390 0754 7034");
    EXPECT_EQ(formatted_reference({"NON", ""}), "");
    const std::pair<double, const char*> amounts[] = {
        {3499.33, "3 499.33"},       {0.5, "0.50"},
        {999.999, "1 000.00"},       {100, "100.00"},
        {1234567.5, "1 234 567.50"}, {999999999.99, "999 999 999.99"}};
    for (const auto& [value, text] : amounts) EXPECT_EQ(formatted_amount(value), text);
    EXPECT_EQ(party_lines({"Muster AG", "Hauptstrasse", "5", "10117", "Berlin", "DE"}),
              (std::vector<std::string>{"Muster AG", "Hauptstrasse 5", "DE - 10117 Berlin"}));
    EXPECT_EQ(party_lines({"Muster AG", "Postfach", "", "8001", "Zürich", "CH"}),
              (std::vector<std::string>{"Muster AG", "Postfach", "8001 Zürich"}));
}

TEST(QrBillPage, Screenshot) {
    const core::PdfSettings settings = bill_settings();
    const std::string bytes = pdf::invoice_pdf(example_invoice(), &settings);
    const auto dir = e2e_dir() / "artifacts";
    std::filesystem::create_directories(dir);
    // Pages of an earlier, longer render would be mistaken for this one's.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("pdf-invoice-", 0) == 0) {
            std::filesystem::remove(entry.path());
        }
    }
    std::ofstream(dir / "pdf-invoice.pdf", std::ios::binary) << bytes;
    run_tool("pdftoppm -r 100 -png " + (dir / "pdf-invoice.pdf").string() + " " +
             (dir / "pdf-invoice").string());
    EXPECT_TRUE(std::filesystem::exists(dir / "pdf-invoice-2.png"));
}

}  // namespace
}  // namespace zelmo::rendering::qr_bill
