/*
 * Builds the settings, invoice and payload that the bill's page tests start from, and reads a
 * printed page back by means other than the code that drew it. From a rendered PDF, PageImage
 * makes a picture of one page; decoded then reads the QR code from it, or Gray measures its ink in
 * millimetres. PageImage and Gray must get the same dpi and crop, since both turn the crop into
 * whole pixels. peer_data puts the same bill data into the form another renderer takes.
 */
#pragma once

// What the QR bill page tests share: the settings and invoice of the bill, its payload,
// page images, the decoded code, the independent checks and the peer's data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include "app/core/values/text/utf8.h"
#include "app/rendering/pdf/documents.h"
#include "app/rendering/qr_bill/bill.h"
#include "app/rendering/qr_bill/payload.h"
#include "rendering/pdf/layout_checker.h"
#include "rendering/pdf/worked_example.h"
#include "support/server_required.h"

namespace zelmo::rendering::qr_bill::bill_testing {

using zelmo::testing::PdfFile;
using zelmo::testing::run_tool;
using zelmo::testing::Word;

// The changes are written last, so a key given there replaces the value set here. A test that
// needs a fixed reference passes bank_qr_reference.
inline core::PdfSettings bill_settings(const Json& changes = Json::object()) {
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

inline core::Invoice example_invoice(int positions = 3) {
    const core::Quote q = zelmo::testing::example_quote(positions);
    core::Invoice invoice;
    invoice.id = 21;
    invoice.owner_id = 1;
    invoice.number = "RE-2026-0042";
    invoice.customer = "Bäckerei Sonnenschein GmbH";
    invoice.status = "Offen";
    invoice.total = q.total;
    invoice.created_at = q.created_at;
    // Copies the quote's details whole, so items, address and quote number must be set after this
    // line or the copy would wipe them out.
    invoice.details = q.details;
    invoice.details["items"] = q.items;
    invoice.details["customer_address"] = "Seestrasse 4\n8800 Thalwil";
    invoice.details["quote_number"] = q.number;
    return invoice;
}

inline std::string payload_of(const core::Invoice& invoice, const core::PdfSettings& settings) {
    return qr_payload(invoice, pdf::document_options(&settings, "invoice"),
                      bill_decision(invoice, &settings).amount);
}

// A page as an image; with a crop only that box of it (mm from the top-left corner).
struct Crop {
    double left = 0, top = 0, width = 0, height = 0;
};
// The image lies inside dir, which this object holds, so keep the PageImage as long as path is in
// use.
struct PageImage {
    zelmo::testing::TempDir dir{"zelmo-bill-test"};
    std::string path;
    PageImage(const std::string& pdf_path, int page, int dpi, bool gray = false,
              std::optional<Crop> crop = std::nullopt) {
        const std::string p = std::to_string(page);
        std::string box;
        if (crop) {
            // Cuts the offset down to a whole pixel: 55 mm at 600 dpi is 1299.2, so 1299. Gray
            // repeats this sum for its origin, so both must round alike.
            auto px = [&](double mm) { return std::to_string(static_cast<int>(mm * dpi / 25.4)); };
            box = " -x " + px(crop->left) + " -y " + px(crop->top) + " -W " + px(crop->width) +
                  " -H " + px(crop->height);
        }
        // -singlefile keeps the page number out of the file name, so the result is page.png, or
        // page.pgm with -gray, whatever page is asked for.
        run_tool("pdftoppm -r " + std::to_string(dpi) + (gray ? " -gray" : " -png") + box +
                 " -singlefile -f " + p + " -l " + p + " " + pdf_path + " " +
                 (dir.path() / "page").string());
        path = (dir.path() / (gray ? "page.pgm" : "page.png")).string();
    }
};

// The code's area at 600 dpi: where the modules and their clear zone lie.
inline const Crop CODE_AREA{55, QR_TOP - 10, 70, QR_SIZE + 20};

inline std::string decoded(const std::string& png) {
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

inline std::vector<std::string> payload_lines(const std::string& payload) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = payload.find('\n', start);
        // On the last line end is npos, and substr clamps the huge count to what is left. Empty
        // lines are kept, as a field is known by its position.
        lines.push_back(payload.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

inline std::string python_check(const std::string& payload) {
    // Independent of our code: python-stdnum checks the IBAN and the QR
    // reference (its mod-10 is the same recursive algorithm).
    zelmo::testing::TempDir dir("zelmo-bill-py");
    const auto file = dir.path() / "payload.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(file, std::ios::binary) << payload;
    // Counted from zero, l[3] is the IBAN, l[27] the reference type and l[28] the reference. A
    // full payload with a good QR reference prints "31 True QRR True".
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
        // Takes the one whitespace byte after the header. Skipping more would eat pixels whose
        // value happens to be a whitespace code.
        in.get();
        pixels.resize(static_cast<std::size_t>(width) * height);
        in.read(reinterpret_cast<char*>(pixels.data()),
                static_cast<std::streamsize>(pixels.size()));
    }
    // x and y must lie inside the image, as they index the pixels directly; the same holds for the
    // box given to bounds.
    bool dark(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] < 128; }
    // The dark pixels' bounds inside the box, in mm; empty when none is dark.
    std::optional<std::array<double, 4>> bounds(double left, double top, double right,
                                                double bottom) const {
        left -= origin_x, right -= origin_x, top -= origin_y, bottom -= origin_y;
        // The bounds start inside out, so the first dark pixel sets all four, and x1 still at -1
        // means none was found.
        int x0 = width, y0 = height, x1 = -1, y1 = -1;
        // A pixel partly inside the box counts: at 10 pixels per mm, 1.05 to 2.05 mm covers the
        // rows 10 to 20.
        for (int y = static_cast<int>(top * px_per_mm); y < bottom * px_per_mm; ++y) {
            for (int x = static_cast<int>(left * px_per_mm); x < right * px_per_mm; ++x) {
                if (!dark(x, y)) continue;
                x0 = std::min(x0, x), y0 = std::min(y0, y);
                x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
        }
        if (x1 < 0) return std::nullopt;
        // The + 1 gives the far edge of the last pixel, so a single dark pixel is one pixel wide,
        // not zero.
        return std::array<double, 4>{origin_x + x0 / px_per_mm, origin_y + y0 / px_per_mm,
                                     origin_x + (x1 + 1) / px_per_mm,
                                     origin_y + (y1 + 1) / px_per_mm};
    }
};

// The line of a page's text that holds the needle; empty when none does.
inline std::string line_with(const std::string& text, const std::string& needle) {
    const std::size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    const std::size_t start = text.rfind('\n', at);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    // On the last line find gives npos, and substr then takes all that is left.
    return text.substr(from, text.find('\n', at) - from);
}

inline std::vector<Word> bill_words(const PdfFile& pdf, int page) {
    std::vector<Word> out;
    for (const Word& w : pdf.words())
        if (w.page == page && w.y_min >= BILL_TOP) out.push_back(w);
    return out;
}

inline std::filesystem::path e2e_dir() {
    return std::filesystem::path(ZELMO_SOURCE_RESOURCE_DIR).parent_path() / "tests" / "e2e";
}

// ---- the peer: npm swissqrbill renders the same bill

inline Json peer_data(const BillData& data) {
    auto party = [](const StructuredAddress& a) {
        return Json{
            {"name", a.name},       {"address", a.street}, {"buildingNumber", a.house_number},
            {"zip", a.postal_code}, {"city", a.town},      {"country", a.country}};
    };
    Json creditor = party(data.creditor);
    creditor["account"] = data.iban;
    Json out = {{"currency", data.currency}, {"creditor", creditor}};
    // An amount of 0 is left out, not sent as zero, just as the payload leaves its amount line
    // empty.
    if (data.amount > 0) out["amount"] = data.amount;
    if (data.debtor) out["debtor"] = party(*data.debtor);
    if (data.reference.type == "QRR") out["reference"] = data.reference.reference;
    if (!data.message.empty()) out["message"] = data.message;
    return out;
}

}  // namespace zelmo::rendering::qr_bill::bill_testing
