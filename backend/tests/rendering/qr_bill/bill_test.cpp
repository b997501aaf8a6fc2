/*
 * Renders example invoices to PDF and checks the result from the outside: page count, extracted
 * text, word positions, fonts and the code read back from a rasterised page. The usual path runs
 * from bill_settings and example_invoice through invoice_pdf into a PdfFile, then through
 * PageImage and decoded to the payload's lines. Expected amounts and payloads come from
 * bill_decision and payload_of, or are written out in the tables. The tests share no state, but
 * Screenshot leaves its files in the artifacts directory. Formats needs no PDF and calls the text
 * functions directly.
 */
#include "rendering/qr_bill/bill_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelmo::rendering::qr_bill {
namespace {

using namespace bill_testing;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(QrBillPage, CodeDecodesToThePayload) {
    struct Case {
        const char* name;
        Json options;
        // Enough positions push the body onto further pages, so the bill is looked up as the last
        // page and not as page 2.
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
        // A second reader is asked because decoded gives only the text. The blanks in the expected
        // string belong to the tool's report and must match exactly.
        EXPECT_THAT(run_tool("ZXingReader -format QRCode " + image.path),
                    HasSubstr("EC Level:   M"));
        const std::string checked = python_check(payload);
        EXPECT_THAT(checked, HasSubstr("31 True"));
        // One check serves all the cases: the payload carries either a QRR reference or none.
        EXPECT_THAT(checked, ::testing::AnyOf(HasSubstr("QRR True"), HasSubstr("NON -")));
        // The bill page holds nothing of the body, and no body page a bill.
        EXPECT_THAT(pdf.page_text(pages), Not(HasSubstr("Rechnungsnummer")));
        // Page numbers start at 1 and the bill is page number pages, so with two pages this loop
        // looks at page 1 alone.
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

// With an IBAN setting that is blank or wrong the bill page still appears, with its headings and a
// hint, but without the account section and without a code. That differs from the test above,
// where the page is absent altogether.
TEST(QrBillPage, HintInsteadOfAnInvalidCode) {
    struct Case {
        Json options;
        std::string currency;
        const char* hint;
    };
    // The second IBAN differs from the one in the Formats test only in its last digit, 3 for 2,
    // which breaks the check digits. The last case sets both address settings, so that neither of
    // them holds a postal code and town.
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
        // The whole page is searched, not just the code's usual place, so a code printed anywhere
        // would be found. An empty result means that none was read.
        EXPECT_EQ(decoded(image.path), "") << "a code was printed";
    }
}

// Bill page or not by the invoice's status and payments, and the amount the code asks for.
TEST(QrBillPage, BillAmountFollowsTheOpenAmount) {
    const core::PdfSettings settings = bill_settings();
    // Taken from the same decision the bill uses, so the expected texts follow the example
    // invoice. The example's bill asks for 800.70; a payment of 300 then leaves 500.70 open.
    const double payable = bill_decision(example_invoice(), &settings).amount;
    // A payable amount of 300 or less would turn the part payment into a full one, and the partly
    // paid cases would no longer test an open rest.
    ASSERT_GT(payable, 300);
    const Json part_paid = Json::array({{{"id", 1}, {"date", "2026-03-01"}, {"amount", 300}}});
    const Json all_paid = Json::array({{{"id", 1}, {"date", "2026-03-01"}, {"amount", payable}}});
    char open_text[32];
    // Two decimals and no blanks, the form the amount has in the code, so that both can be
    // compared as strings.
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
    // Status and payments count together: a cancelled invoice shows the cancellation notice even
    // after a part payment, and a total of 0 or less rules out a bill for a draft as well as for
    // an open invoice.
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
        // Each key replaces the whole value the example has under it; nested values are not
        // merged.
        for (auto it = c.details.begin(); it != c.details.end(); ++it)
            invoice.details[it.key()] = it.value();
        // Exactly -1 keeps the example's total. Other negative values are put into the invoice,
        // which is how the last case gets its -250.
        if (c.total != -1) invoice.total = c.total;
        const PdfFile pdf(pdf::invoice_pdf(invoice, &settings));
        const int pages = pdf.pages();
        // Without a bill the notice stands on the body page, so the document has a single page.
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
        // Six characters from the end is the place before the last three digits and the decimals:
        // 1234.50 becomes 1 234.50. For 500.70 the blank lands in front, where the page has one
        // after the currency. The text must have at least six characters, or the position wraps
        // around and insert throws.
        printed.insert(printed.size() - 6, " ");
        EXPECT_THAT(pdf.page_text(2), HasSubstr(printed));
        // A bill for less than the total: the summary says what is paid and what is open.
        const std::string body = pdf.page_text(1);
        // Compares the characters, as amount_line is a std::string; only the partly paid cases
        // match.
        if (c.amount_line == open_text) {
            EXPECT_THAT(line_with(body, "Bereits bezahlt"), HasSubstr("CHF 300.00"));
            const std::string open_line = line_with(body, "Offener Betrag");
            // From the last CHF to the end of the line, so nothing may follow the amount.
            EXPECT_EQ(open_line.substr(open_line.rfind("CHF")), pdf::money(payable - 300));
            // The open amount comes after the total. A missing total gives npos, the largest
            // position, and fails here too.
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
    // The country comes from the prefix of the postal code, which is then cut off: FL-9490 gives
    // 9490 and LI, D-78462 gives 78462 and DE. Without a prefix or country line it is CH. A street
    // or a town alone is not enough for an address.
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
                // The name goes along with the address: address type, name and the five fields are
                // all blank. The lines themselves stay, so the later ones keep their positions.
                for (std::size_t i = 20; i < 27; ++i) EXPECT_EQ(lines[i], "") << i;
                EXPECT_THAT(pdf.page_text(pdf.pages()), HasSubstr("Zahlbar durch (Name/Adresse)"));
            } else {
                EXPECT_EQ(lines[20], "S");
                EXPECT_EQ(lines[21], invoice.customer);
                // The five fields sit at indexes 22 to 26; the end of the range is exclusive.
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
        // A bill can do without a debtor but not without a creditor, so the address that merely
        // blanked the debtor above now prevents the code.
        if (c.fields.empty()) {
            EXPECT_EQ(payload, "");
            EXPECT_THAT(pdf.page_text(pdf.pages()), HasSubstr("des Zahlungsempfängers"));
        } else {
            const auto lines = payload_lines(payload);
            ASSERT_EQ(lines.size(), 31u);
            // The creditor's block starts earlier in the payload, with the same five fields at
            // indexes 6 to 10.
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
    // Tops are compared in quarter millimetres, so words of one line whose tops differ slightly
    // count as equal: 200.05 and 200.10 both round to 800, while 200.30 gives 801. The stable sort
    // then keeps equal words in their extracted order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Word& a, const Word& b) {
        return std::round(a.y_min * 4) < std::round(b.y_min * 4);
    });
    std::string receipt, information, payment, words;
    // The conditional selects the string to append to: left of the separator the receipt, from 118
    // mm on the information column, between them the rest.
    for (const Word& w : sorted) {
        (w.x_min < RECEIPT_WIDTH ? receipt
         : w.x_min >= 118        ? information
                                 : payment) += w.text + " ";
        words += w.text + " ";
    }
    // Whole strings are compared, so an extra, missing or displaced word fails. The closing blank
    // comes from the joining above.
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
    // Only the name changes, to one in a non-Latin script, while the address stays in the invoice.
    // The whole debtor must still disappear, street included.
    anonymous.customer = "\u05D1\u05E2\u05F4\u05DE";
    const PdfFile blank(pdf::invoice_pdf(anonymous, &settings));
    std::string blank_words;
    for (const Word& w : bill_words(blank, 2)) blank_words += w.text + " ";
    EXPECT_THAT(blank_words, HasSubstr("Zahlbar durch (Name/Adresse)"));
    EXPECT_THAT(blank_words, Not(HasSubstr("Seestrasse")));
}

TEST(QrBillTexts, Formats) {
    // Groups of four from the left, with the odd last character on its own.
    EXPECT_EQ(formatted_iban("CH4431999123000889012"), "CH44 3199 9123 0008 8901 2");
    // 27 digits make a group of two and five groups of five; the SCOR reference below is grouped
    // in fours like an IBAN.
    EXPECT_EQ(formatted_reference({"QRR", "210000000003139471430009017"}),
              "21 00000 00003 13947 14300 09017");
    EXPECT_EQ(formatted_reference({"SCOR", "RF18539007547034"}), "RF18 5390 0754 7034");
    EXPECT_EQ(formatted_reference({"NON", ""}), "");
    // Rounding comes before grouping: 999.999 first becomes 1000.00 and only then gets its blank.
    const std::pair<double, const char*> amounts[] = {
        {3499.33, "3 499.33"},       {0.5, "0.50"},
        {999.999, "1 000.00"},       {100, "100.00"},
        {1234567.5, "1 234 567.50"}, {999999999.99, "999 999 999.99"}};
    for (const auto& [value, text] : amounts) EXPECT_EQ(formatted_amount(value), text);
    // A foreign country code goes before the postal code, a Swiss one is left out. An empty house
    // number leaves no blank behind the street.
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
        // Matches names that begin with the prefix. The PDF itself has no hyphen there and is
        // simply overwritten.
        if (entry.path().filename().string().rfind("pdf-invoice-", 0) == 0) {
            std::filesystem::remove(entry.path());
        }
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // pdftoppm reads it.
    std::ofstream(dir / "pdf-invoice.pdf", std::ios::binary) << bytes;
    run_tool("pdftoppm -r 100 -png " + (dir / "pdf-invoice.pdf").string() + " " +
             (dir / "pdf-invoice").string());
    // pdftoppm numbers its images by page; the second is the bill.
    EXPECT_TRUE(std::filesystem::exists(dir / "pdf-invoice-2.png"));
}

}  // namespace
}  // namespace zelmo::rendering::qr_bill
