#include "rendering/qr_bill/bill_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelmo::rendering::qr_bill {
namespace {

using namespace bill_testing;
using ::testing::HasSubstr;
using ::testing::Not;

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

}  // namespace
}  // namespace zelmo::rendering::qr_bill
