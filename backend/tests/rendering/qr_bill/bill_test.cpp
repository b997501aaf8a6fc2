#include "app/rendering/qr_bill/bill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/rendering/pdf/documents.h"
#include "app/rendering/qr_bill/payload.h"
#include "app/rendering/qr_bill/qr_code.h"
#include "rendering/pdf/worked_example.h"

namespace zelmo::rendering::qr_bill {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zelmo::testing::PdfFile;
using zelmo::testing::run_tool;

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
    invoice.total = q.total;
    invoice.created_at = q.created_at;
    invoice.details = q.details;
    invoice.details["items"] = q.items;
    invoice.details["customer_address"] = "Seestrasse 4\n8800 Thalwil";
    invoice.details["quote_number"] = q.number;
    return invoice;
}

// The last page at 300 dpi.
struct BillImage {
    zelmo::testing::TempDir dir{"zelmo-bill-test"};
    std::string png;
    BillImage(const PdfFile& pdf, int page) {
        const std::string p = std::to_string(page);
        run_tool("pdftoppm -r 300 -png -singlefile -f " + p + " -l " + p + " " + pdf.path() + " " +
                 (dir.path() / "bill").string());
        png = (dir.path() / "bill.png").string();
    }
};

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
        const std::string payload =
            qr_payload(invoice, pdf::document_options(&settings, "invoice"));
        const BillImage image(pdf, pages);
        EXPECT_EQ(run_tool("ZXingReader -format QRCode -bytes " + image.png), payload);
        EXPECT_THAT(run_tool("ZXingReader -format QRCode " + image.png),
                    HasSubstr("EC Level:   M"));
        const std::string checked = python_check(payload);
        EXPECT_THAT(checked, HasSubstr("31 True"));
        EXPECT_THAT(checked, ::testing::AnyOf(HasSubstr("QRR True"), HasSubstr("NON -")));
        // The bill page holds nothing of the body, and no body page a bill.
        EXPECT_THAT(pdf.page_text(pages), Not(HasSubstr("Rechnungsnummer")));
        for (int p = 1; p < pages; ++p) EXPECT_THAT(pdf.page_text(p), Not(HasSubstr("Zahlteil")));
        // Only one code in the document.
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
        const BillImage image(pdf, 2);
        std::string out;
        FILE* pipe = ::popen(("ZXingReader -format QRCode -bytes " + image.png).c_str(), "r");
        char buffer[256];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
        EXPECT_EQ(out, "") << "a code was printed";
    }
}

bool intersects(const zelmo::testing::Word& w, const MmBox& b) {
    // Words are measured from the top; the box from the bottom.
    const double top = 297 - (b.bottom + b.height), bottom = 297 - b.bottom;
    return w.x_max > b.left && w.x_min < b.left + b.width && w.y_max > top && w.y_min < bottom;
}

TEST(QrBillPage, NoTextOverTheCodeAndBoxesInPlace) {
    const std::pair<const char*, Json> layouts[] = {
        {"built-in", Json::object()},
        {"stored QR block of 35 mm",
         {{"qr_code", {{"x", 80}, {"y", 230}, {"width", 35}, {"height", 35}}}}},
        {"stored info block far up",
         {{"qr_info", {{"x", 130}, {"y", 195}, {"width", 80}, {"height", 80}}}}},
    };
    for (const auto& [name, blocks] : layouts) {
        SCOPED_TRACE(name);
        core::PdfSettings settings = bill_settings();
        Json layout = core::default_document_options()["pdf_layout"];
        for (auto it = blocks.begin(); it != blocks.end(); ++it) layout[it.key()] = it.value();
        settings.document_options["pdf_layout"] = layout;
        const core::Invoice invoice = example_invoice();
        const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
        const int page = pdf.pages();
        const Json options = pdf::document_options(&settings, "invoice");
        const SwissQrCode code(qr_payload(invoice, options));
        const BillGeometry g = bill_geometry(options, code.modules());
        int on_page = 0;
        for (const auto& w : pdf.words()) {
            if (w.page != page) continue;
            ++on_page;
            EXPECT_FALSE(intersects(w, g.qr_graphic)) << "\"" << w.text << "\" over the code";
            // Texts of the payment part stay apart from each other.
            if (w.x_min >= 118) {
                const bool in_creditor = intersects(w, g.payment_creditor);
                const bool in_info = intersects(w, g.info_box);
                EXPECT_FALSE(in_creditor && in_info) << w.text;
            }
        }
        EXPECT_GT(on_page, 20);
        // Still the code decodes.
        const BillImage image(pdf, page);
        EXPECT_EQ(run_tool("ZXingReader -format QRCode -bytes " + image.png),
                  qr_payload(invoice, options));
    }
    EXPECT_EQ(bill_geometry(core::default_document_options(), 0).qr_size, 46);

    // The texts start at the left edges of their boxes.
    const core::PdfSettings settings = bill_settings();
    const PdfFile pdf(pdf::invoice_pdf(example_invoice(), &settings));
    const std::tuple<const char*, double, double> starts[] = {
        {"Empfangsschein", 5, 297 - 97},
        {"Zahlteil", 67, 297 - 97},
        {"Annahmestelle", 32, 297 - 13},
        {"Zahlungsempfänger:", 126, 297 - 70},
    };
    for (const auto& [text, left, top] : starts) {
        const auto w = pdf.word(text, 2);
        ASSERT_TRUE(w) << text;
        EXPECT_NEAR(w->x_min, left, 0.5) << text;
        EXPECT_NEAR(w->y_min, top, 1.5) << text;  // the line's ascent above the glyphs
    }
    const auto konto = pdf.words();
    int kontos = 0;
    for (const auto& w : konto) {
        if (w.page == 2 && w.text == "Konto") {
            ++kontos;
            EXPECT_TRUE(std::abs(w.x_min - 5) < 0.5 || std::abs(w.x_min - 118) < 0.5) << w.x_min;
        }
    }
    EXPECT_EQ(kontos, 2);
}

// The separator lines: dark pixels along 105 mm from the bottom and along 62 mm
// from the left, read from the 300-dpi image.
TEST(QrBillPage, SeparatorLines) {
    const core::PdfSettings settings = bill_settings();
    const PdfFile pdf(pdf::invoice_pdf(example_invoice(), &settings));
    zelmo::testing::TempDir dir("zelmo-bill-lines");
    const std::string base = (dir.path() / "bill").string();
    run_tool("pdftoppm -r 300 -gray -singlefile -f 2 -l 2 " + pdf.path() + " " + base);
    std::ifstream in(base + ".pgm", std::ios::binary);
    std::string magic;
    int width = 0, height = 0, max = 0;
    in >> magic >> width >> height >> max;
    in.get();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height);
    in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    ASSERT_EQ(magic, "P5");
    const double px_per_mm = 300 / 25.4;
    auto dark = [&](int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x] < 128; };
    // The rows where the horizontal line is dark at the left, middle and right.
    auto row_dark = [&](int y) {
        return dark(static_cast<int>(2 * px_per_mm), y) && dark(width / 2, y) &&
               dark(width - static_cast<int>(2 * px_per_mm), y);
    };
    const int line_y = static_cast<int>((297 - 105) * px_per_mm);
    bool found = false;
    for (int y = line_y - 6; y <= line_y + 6; ++y) found = found || row_dark(y);  // 0.5 mm
    EXPECT_TRUE(found);
    const int line_x = static_cast<int>(62 * px_per_mm);
    int dark_rows = 0;
    for (int y = line_y + 10; y < height - 10; ++y) {
        bool any = false;
        for (int x = line_x - 6; x <= line_x + 6; ++x) any = any || dark(x, y);
        dark_rows += any;
    }
    EXPECT_EQ(dark_rows, height - 10 - (line_y + 10));
}

TEST(QrBillPage, Screenshot) {
    const core::PdfSettings settings = bill_settings();
    const std::string bytes = pdf::invoice_pdf(example_invoice(), &settings);
    const auto dir = std::filesystem::path(ZELMO_SOURCE_RESOURCE_DIR).parent_path() / "tests" /
                     "e2e" / "artifacts";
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
