/*
 * Checks the text inside the bill's QR code, from whole payloads down to the helpers behind its
 * parts: references, IBAN checks, address parsing and fields cut to length. The payload tests
 * start from one base invoice and base options, change a few inputs, and compare the 31 lines or
 * the refusal that comes back. Line numbers in the PayloadCase table count from 1, while the tests
 * that split a payload index its lines from 0. A refusal arrives as a QrBillError whose text is
 * compared word for word.
 */
#include "app/rendering/qr_bill/payload.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/core/records/document_options.h"
#include "app/core/values/text/utf8.h"
#include "app/sales/invoices/invoice_totals.h"

namespace zelmo::rendering::qr_bill {
namespace {

Json options_with(const Json& changes) {
    Json options = core::default_document_options();
    for (auto it = changes.begin(); it != changes.end(); ++it) options[it.key()] = it.value();
    return options;
}

// What an unpaid invoice asks for.
double payable(const core::Invoice& invoice, const Json& options) {
    // The net total need not be what the bill asks for: 100 becomes 108.10 under the base options,
    // while 1234.5 stays as it is when tax_mode is not_vat.
    return sales::payable_total_for_net(invoice.total, invoice.details, options);
}

core::Invoice base_invoice() {
    core::Invoice invoice;
    invoice.id = 7;
    // The digits of this number, 20260042, padded to 26 places and followed by the check digit 7,
    // give the reference 000000000000000000202600427 that several cases expect.
    invoice.number = "RE-2026-0042";
    invoice.customer = "Pia-Maria Rutschmann-Schnyder";
    invoice.total = 100;
    invoice.currency = "CHF";
    invoice.details = {{"customer_address", "Grosse Marktgasse 28\n9400 Rorschach"}};
    return invoice;
}

// The IBAN carries 31999 behind its check digits, which makes it a QR-IBAN and gives the reference
// type QRR. The reference is valid too, so it is printed as given, without its blanks.
const Json base_options = {
    {"bank_iban", "CH44 3199 9123 0008 8901 2"},
    {"bank_qr_reference", "21 00000 00003 13947 14300 09017"},
    {"bank_creditor_name", "Robert Schneider AG"},
    {"bank_creditor_address", "Rue du Lac 1268\n2501 Biel"},
    {"bank_creditor_country", "CH"},
};

// The payload of base_invoice() under base_options, line by line.
const std::vector<std::string> base_lines = {
    "SPC", "0200", "1", "CH4431999123000889012",
    // creditor
    "S", "Robert Schneider AG", "Rue du Lac", "1268", "2501", "Biel", "CH",
    // ultimate creditor
    "", "", "", "", "", "", "", "108.10", "CHF",
    // debtor
    "S", "Pia-Maria Rutschmann-Schnyder", "Grosse Marktgasse", "28", "9400", "Rorschach", "CH",
    "QRR", "210000000003139471430009017", "Rechnung RE-2026-0042", "EPD"};

// No line feed follows the last line, so a payload that ended in one would fail the comparison.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// lines holds just the differences from base_lines; an empty map means that the payload must not
// change at all. As an empty customer means "keep the base one", a missing name is tested with
// blanks instead.
struct PayloadCase {
    const char* name;
    Json invoice_details;  // replaces the details when not null
    std::string customer;  // replaces the customer when not empty
    double total;
    Json options;                      // over base_options
    std::map<int, std::string> lines;  // line number (1-based) -> expected text
};

TEST(QrPayload, LinesByteForByte) {
    // Ä takes two bytes, so the 100 characters are 200 bytes and a cut by bytes would show up as a
    // wrong length.
    const std::string a100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "Ä";
        return s;
    }();
    const std::string a70 = a100.substr(0, 140);  // 70 two-byte characters
    // The IBANs with 29999 and 32000 sit just outside the QR range and give the type NON with no
    // reference. An option reference that fails its check is replaced by one made from the invoice
    // number. A debtor without an address or a printable name loses all seven lines, 21 to 27,
    // together. In the long-name case the names stop at 70 characters and the town at 35, which
    // are 140 and 70 bytes.
    const PayloadCase cases[] = {
        {"QR-IBAN with a grouped option reference", nullptr, "", 100, Json::object(), {}},
        {"26-digit option: generated reference",
         nullptr,
         "",
         100,
         {{"bank_qr_reference", "12345678901234567890123456"}},
         {{29, "000000000000000000202600427"}}},
        {"option reference with a wrong check digit: generated reference",
         nullptr,
         "",
         100,
         {{"bank_qr_reference", "210000000003139471430009018"}},
         {{29, "000000000000000000202600427"}}},
        {"IID 29999 is an ordinary IBAN",
         nullptr,
         "",
         100,
         {{"bank_iban", "CH4929999123000889012"}},
         {{4, "CH4929999123000889012"}, {28, "NON"}, {29, ""}}},
        {"IID 32000 is an ordinary IBAN",
         nullptr,
         "",
         100,
         {{"bank_iban", "ch52 3200 0123 0008 8901 2"}},
         {{4, "CH5232000123000889012"}, {28, "NON"}, {29, ""}}},
        {"LI QR-IBAN",
         nullptr,
         "",
         100,
         {{"bank_iban", "LI5731999123000889012"}},
         {{4, "LI5731999123000889012"}}},
        {"amount 0 leaves the amount empty", nullptr, "", 0, Json::object(), {{19, ""}}},
        {"amount 1234.5 has two decimals",
         nullptr,
         "",
         1234.5,
         {{"tax_mode", "not_vat"}},
         {{19, "1234.50"}}},
        {"a line feed in the customer name becomes a blank",
         nullptr,
         "Muster\nAG\t\r",
         100,
         Json::object(),
         {{22, "Muster AG"}}},
        {"names of 100 characters with umlauts are cut by characters",
         {{"customer_address", a100 + " 5\n8001 " + a100}},
         a100,
         100,
         {{"bank_creditor_name", a100}},
         {{6, a70},
          {22, a70},
          {23, a70},
          {24, "5"},
          {25, "8001"},
          {27, "CH"},
          {26, a100.substr(0, 70)}}},
        {"creditor from the postal options and the provider",
         nullptr,
         "",
         100,
         {{"bank_creditor_name", ""},
          {"provider_name", "Muster GmbH"},
          {"bank_creditor_address", ""},
          {"provider_address", "Bahnhofstrasse 1"},
          {"bank_creditor_postal_code", " 8001 "},
          {"bank_creditor_city", "Zürich"},
          {"bank_creditor_country", "li"}},
         {{6, "Muster GmbH"},
          {7, "Bahnhofstrasse"},
          {8, "1"},
          {9, "8001"},
          {10, "Zürich"},
          {11, "LI"}}},
        {"a debtor without address is left out",
         {{"customer_address", ""}},
         "",
         100,
         {{"bank_creditor_country", ""}},
         {{21, ""}, {22, ""}, {23, ""}, {24, ""}, {25, ""}, {26, ""}, {27, ""}}},
        {"a blank debtor name leaves the debtor out",
         nullptr,
         " \t ",
         100,
         Json::object(),
         {{21, ""}, {22, ""}, {23, ""}, {24, ""}, {25, ""}, {26, ""}, {27, ""}}},
        {"a debtor name in Arabic script leaves the debtor out",
         nullptr,
         "\u0634\u0631\u0643\u0629 \u0627\u0644\u0646\u0648\u0631",
         100,
         Json::object(),
         {{21, ""}, {22, ""}, {23, ""}, {24, ""}, {25, ""}, {26, ""}, {27, ""}}},
        {"a debtor name in Hebrew script with its quote marks leaves the debtor out",
         nullptr,
         "\u05D1\u05E2\u05F4\u05DE \"\u05D9\u05E8\u05D5\u05E9\u05DC\u05D9\u05DD\"",
         100,
         Json::object(),
         {{21, ""}, {22, ""}, {23, ""}, {24, ""}, {25, ""}, {26, ""}, {27, ""}}},
        {"a name partly without Latin letters leaves the debtor out",
         nullptr,
         "\u0634\u0631\u0643\u0629 Nour AG",
         100,
         Json::object(),
         {{21, ""}, {22, ""}, {23, ""}, {24, ""}, {25, ""}, {26, ""}, {27, ""}}},
        {"a name in Cyrillic letters is transliterated",
         nullptr,
         "\u0418\u0432\u0430\u043d \u041f\u0435\u0442\u0440\u043e\u0432",
         100,
         Json::object(),
         {{22, "Ivan Petrov"}}},
        {"a creditor postal code written with its country",
         nullptr,
         "",
         100,
         {{"bank_creditor_address", "Technikumstrasse 9"},
          {"bank_creditor_postal_code", "CH-8400"},
          {"bank_creditor_city", "Winterthur"},
          {"bank_creditor_country", ""}},
         {{7, "Technikumstrasse"}, {8, "9"}, {9, "8400"}, {10, "Winterthur"}, {11, "CH"}}},
        {"a country option written as a name",
         nullptr,
         "",
         100,
         {{"bank_creditor_country", "Schweiz"}},
         {}},
        {"decomposed umlauts are composed before the character set",
         {{"customer_address", "Bahnhofstrasse 1\n8001 Zu\u0308rich"}},
         "Mu\u0308ller AG",
         100,
         {{"bank_creditor_name", "Sto\u0308ckli AG"}},
         {{6, "St\u00f6ckli AG"},
          {22, "M\u00fcller AG"},
          {23, "Bahnhofstrasse"},
          {24, "1"},
          {25, "8001"},
          {26, "Z\u00fcrich"},
          {27, "CH"}}},
        {"the setup's address with its country line",
         nullptr,
         "",
         100,
         {{"bank_creditor_address", "Bahnhofstrasse 1\n8001 Z\u00fcrich\nCH"}},
         {{7, "Bahnhofstrasse"}, {8, "1"}, {9, "8001"}, {10, "Z\u00fcrich"}, {11, "CH"}}},
        {"a foreign creditor named by its country line",
         nullptr,
         "",
         100,
         {{"bank_creditor_address", "Hauptstrasse 5\n9490 Vaduz\nLiechtenstein"}},
         {{7, "Hauptstrasse"}, {8, "5"}, {9, "9490"}, {10, "Vaduz"}, {11, "LI"}}},
        {"a debtor abroad",
         {{"customer_address", "Unter den Linden 7\n10117 Berlin\nDeutschland"}},
         "",
         100,
         Json::object(),
         {{23, "Unter den Linden"}, {24, "7"}, {25, "10117"}, {26, "Berlin"}, {27, "DE"}}},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        core::Invoice invoice = base_invoice();
        if (!c.invoice_details.is_null()) invoice.details = c.invoice_details;
        if (!c.customer.empty()) invoice.customer = c.customer;
        invoice.total = c.total;
        // base_options goes over the defaults first and the case's own options after it; in the
        // other order base_options would undo the case.
        Json options = options_with(base_options);
        for (auto it = c.options.begin(); it != c.options.end(); ++it)
            options[it.key()] = it.value();
        std::vector<std::string> expected = base_lines;
        for (const auto& [line, text] : c.lines) expected.at(line - 1) = text;
        ASSERT_EQ(expected.size(), 31u);
        EXPECT_EQ(qr_payload(invoice, options, payable(invoice, options)), joined(expected));
    }
}

TEST(QrPayload, NumberWithoutDigitsTakesTheId) {
    core::Invoice invoice = base_invoice();
    // This number has no digits, so the id stands in: 4711 is padded to 26 places and gets the
    // check digit 9.
    invoice.number = "RE-ohne";
    invoice.id = 4711;
    EXPECT_EQ(generated_qr_reference(invoice), "000000000000000000000047119");
    // A number of zeros would give a reference of zeros, which banks refuse.
    invoice.number = "RE-0000-0000";
    EXPECT_EQ(generated_qr_reference(invoice), "000000000000000000000047119");
    // Number and id both give zero here. The test asks for a valid reference and leaves open which
    // digits it holds.
    invoice.id = 0;
    EXPECT_TRUE(is_valid_qr_reference(generated_qr_reference(invoice)));
    invoice.number = std::string(30, '0');
    EXPECT_TRUE(is_valid_qr_reference(generated_qr_reference(invoice)));
    for (const char* number : {"0", "RE-0000", "00000000000000000000000000000"}) {
        invoice.number = number;
        invoice.id = 0;
        const ReferenceFields fields = reference_fields(invoice, options_with(base_options));
        EXPECT_TRUE(is_valid_qr_reference(fields.reference)) << number;
    }
    // Of the 31 digits the last 26 are kept, so long numbers that differ at the end still get
    // different references. substr leaves out the check digit, the 27th.
    invoice.number = std::string(30, '9') + "1";
    EXPECT_EQ(generated_qr_reference(invoice).substr(0, 26), std::string(25, '9') + "1");
}

TEST(QrPayload, RefusedWhenNoValidBillIsPossible) {
    struct Refusal {
        const char* name;
        Json options;
        std::string currency;
        double total;
        const char* message;
    };
    // An entry spoils one thing in a base that would otherwise be accepted. The German IBAN has
    // right check digits but the wrong country. The maximum is tested with not_vat so that the
    // amount stays exactly one billion. The creditor can fall back on provider_address, so that is
    // emptied as well to leave no address. "Postfach" alone is read as a street; with Zürich on a
    // second line, the town is known and just the code is missing.
    const Refusal cases[] = {
        {"blank IBAN", {{"bank_iban", "   "}}, "CHF", 100, "IBAN fehlt."},
        {"wrong check digits",
         {{"bank_iban", "CH4531999123000889012"}},
         "CHF",
         100,
         "IBAN ist ungültig."},
        {"German IBAN",
         {{"bank_iban", "DE89370400440532013000"}},
         "CHF",
         100,
         "IBAN ist ungültig."},
        {"too short", {{"bank_iban", "CH44319991230008890"}}, "CHF", 100, "IBAN ist ungültig."},
        {"letters in the check digits",
         {{"bank_iban", "CHAB31999123000889012"}},
         "CHF",
         100,
         "IBAN ist ungültig."},
        {"US dollars", Json::object(), "USD", 100, "Währung muss CHF oder EUR sein."},
        {"empty currency", Json::object(), "", 100, "Währung muss CHF oder EUR sein."},
        {"amount above the maximum",
         {{"tax_mode", "not_vat"}},
         "CHF",
         1000000000.0,
         "Betrag ist zu gross für den QR-Code."},
        {"no creditor address at all",
         {{"bank_creditor_address", ""}, {"provider_address", ""}},
         "CHF",
         100,
         "PLZ und Ort des Zahlungsempfängers fehlen."},
        {"only a post office box",
         {{"bank_creditor_address", "Postfach"}},
         "CHF",
         100,
         "PLZ und Ort des Zahlungsempfängers fehlen."},
        {"a town without postal code",
         {{"bank_creditor_address", "Postfach\nZürich"}},
         "CHF",
         100,
         "PLZ des Zahlungsempfängers fehlt."},
        {"a postal code without town",
         {{"bank_creditor_address", "Postfach"}, {"bank_creditor_postal_code", "8001"}},
         "CHF",
         100,
         "Ort des Zahlungsempfängers fehlt."},
        {"a town as country",
         {{"bank_creditor_country", "Zürich"}},
         "CHF",
         100,
         "Land des Zahlungsempfängers ist kein ISO-Ländercode (z. B. CH)."},
        {"a country's name outside the list",
         {{"bank_creditor_country", "Atlantis"}},
         "CHF",
         100,
         "Land des Zahlungsempfängers ist kein ISO-Ländercode (z. B. CH)."},
        {"a code that names no country",
         {{"bank_creditor_country", "XX"}},
         "CHF",
         100,
         "Land des Zahlungsempfängers ist kein ISO-Ländercode (z. B. CH)."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        core::Invoice invoice = base_invoice();
        invoice.currency = c.currency;
        invoice.total = c.total;
        Json options = options_with(base_options);
        for (auto it = c.options.begin(); it != c.options.end(); ++it)
            options[it.key()] = it.value();
        try {
            qr_payload(invoice, options, payable(invoice, options));
            ADD_FAILURE() << "no refusal";
        } catch (const QrBillError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // The largest amount still fits, and EUR is allowed.
    core::Invoice invoice = base_invoice();
    // The amount goes in directly further down, since the base options would add tax and push it
    // over the limit.
    invoice.total = 999999999.99;
    invoice.currency = "EUR";
    const Json options = options_with(base_options);
    const std::string payload = qr_payload(invoice, options, 999999999.99);
    // The line feeds around the text prove that amount and currency fill their lines alone, with
    // two decimals and no exponent or separators.
    EXPECT_NE(payload.find("\n999999999.99\nEUR\n"), std::string::npos);
}

TEST(QrPayload, IbanAndReferenceChecks) {
    EXPECT_EQ(normalized_iban(" ch44 3199\t9123 0008 8901 2\n"), "CH4431999123000889012");
    // 34 characters is the longest an IBAN can be; longer input is cut there and not refused at
    // this step.
    EXPECT_EQ(normalized_iban(std::string(40, 'a')).size(), 34u);
    EXPECT_TRUE(is_valid_iban("CH9300762011623852957"));
    EXPECT_FALSE(is_valid_iban("CH9300762011623852958"));
    // 30000 and 31999, the five digits behind the check digits, are the two ends of the QR range;
    // 29999 and 32000 below are the nearest values outside it.
    EXPECT_TRUE(is_qr_iban("CH5730000123000889012"));
    EXPECT_TRUE(is_qr_iban("CH4431999123000889012"));
    EXPECT_FALSE(is_qr_iban("CH4929999123000889012"));
    EXPECT_FALSE(is_qr_iban("CH5232000123000889012"));
    // A letter among the five digits must give false, not an error.
    EXPECT_FALSE(is_qr_iban("CH44A1999"));
    // 31999 stands in the right place here, but the country is neither CH nor LI.
    EXPECT_FALSE(is_qr_iban("DE44319991230008890"));
    // The recursive mod-10 rule carries a value from digit to digit, starting at 0, and the check
    // digit is what the last carry lacks to ten. For 20260042 the carry runs 4, 8, 0, 7, 1, 9, 6,
    // 3, and 10 - 3 = 7. Zeros in front leave it at 0, so all zeros, like the empty text, give 0.
    const std::pair<const char*, int> digits[] = {{"21000000000313947143000901", 7},
                                                  {"00000000000000000020260042", 7},
                                                  {"00000000000000000000000000", 0},
                                                  {"00000000000000000000000001", 1},
                                                  {"", 0}};
    for (const auto& [text, digit] : digits)
        EXPECT_EQ(qr_reference_check_digit(text), digit) << text;
    EXPECT_TRUE(is_valid_qr_reference("210000000003139471430009017"));
    EXPECT_FALSE(is_valid_qr_reference("210000000003139471430009016"));
    EXPECT_FALSE(is_valid_qr_reference("21000000000313947143000901"));
    // The owner's option as typed: refused on save unless empty or a valid reference.
    const std::pair<const char*, bool> options[] = {
        {"", true},
        {"   ", true},
        {"21 00000 00003 13947 14300 09017", true},
        {"210000000003139471430009017", true},
        {"000000000000000000000000000", false},  // check digit 0 fits, yet all zeros
        {"00 00000 00000 00000 00000 00000", false},
        {"210000000003139471430009018", false},  // wrong check digit
        {"21000000000313947143000901", false},   // 26 digits
        {"RF18 5390 0754 7034", false},          // a creditor reference is no QR reference
        {"21-00000-00003-13947-14300-09017", false},
    };
    for (const auto& [text, accepted] : options)
        EXPECT_EQ(is_acceptable_qr_reference_option(text), accepted) << text;
}

TEST(QrPayload, StoredInvalidReferenceIsNeverPrinted) {
    // An option that is all zeros or has a wrong check digit gives way to the reference made from
    // the invoice number; a good one is used with its blanks taken out.
    const std::pair<const char*, const char*> cases[] = {
        {"000000000000000000000000000", "000000000000000000202600427"},
        {"210000000003139471430009018", "000000000000000000202600427"},
        {"21 00000 00003 13947 14300 09017", "210000000003139471430009017"},
    };
    for (const auto& [option, expected] : cases) {
        const ReferenceFields fields =
            reference_fields(base_invoice(), options_with({{"bank_iban", base_options["bank_iban"]},
                                                           {"bank_qr_reference", option}}));
        // The type follows the IBAN, not the option: a QR-IBAN keeps QRR even when the stored
        // option is passed over.
        EXPECT_EQ(fields.type, "QRR") << option;
        EXPECT_EQ(fields.reference, expected) << option;
    }
}

// The structured-address rules of the guidelines for one party's seven lines.
void expect_structured(const std::vector<std::string>& lines, std::size_t first) {
    // first is the index, from 0, of the party's S line: 4 for the creditor and 20 for the debtor.
    // at() throws on a payload that is too short.
    EXPECT_EQ(lines.at(first), "S");
    // The longest name, street, house number, postal code and town, counted in characters and not
    // in bytes.
    const std::size_t caps[] = {70, 70, 16, 16, 35};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(core::is_valid_utf8(lines.at(first + 1 + i)));
        EXPECT_LE(core::utf8_length(lines.at(first + 1 + i)), caps[i]) << lines.at(first + 1 + i);
    }
    // Name, postal code and town must be filled. Street and house number may be empty, as for the
    // address "8001 Zürich".
    EXPECT_FALSE(lines.at(first + 1).empty()) << "name";
    EXPECT_FALSE(lines.at(first + 4).empty()) << "postal code";
    EXPECT_FALSE(lines.at(first + 5).empty()) << "town";
    // The postal code without a country prefix.
    EXPECT_EQ(lines.at(first + 4).find('-'), std::string::npos) << lines.at(first + 4);
    // A country code maps to itself, so a country left as a written name would fail here.
    EXPECT_EQ(country_code_of(lines.at(first + 6)), lines.at(first + 6));
}

std::vector<std::string> split_lines(const std::string& payload) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = payload.find('\n', start);
        lines.push_back(payload.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// The addresses a shop's customers and owners type, as debtor and as creditor.
struct AddressCase {
    const char* address;
    const char* postal_code;  // empty: incomplete
    const char* town;
    const char* country;
    const char* creditor_refusal;  // for the creditor when incomplete
};
// FL before the postal code also names the country, LI. A single line without a code, such as
// Zürich, is taken as a street, so code and town are both missing; on a second line Zürich is the
// town and just the code is missing.
const AddressCase ADDRESS_TABLE[] = {
    {"Bahnhofstrasse 1\nCH-8001 Zürich", "8001", "Zürich", "CH", ""},
    {"Bahnhofstrasse 1\n8001 Zürich", "8001", "Zürich", "CH", ""},
    {"Städtle 5\nFL-9490 Vaduz", "9490", "Vaduz", "LI", ""},
    {"Seestrasse 3\nD-78462 Konstanz\nDeutschland", "78462", "Konstanz", "DE", ""},
    {"8001 Zürich", "8001", "Zürich", "CH", ""},
    {"Bahnhofstrasse 1", "", "", "", "PLZ und Ort des Zahlungsempfängers fehlen."},
    {"Zürich", "", "", "", "PLZ und Ort des Zahlungsempfängers fehlen."},
    {"Bahnhofstrasse 1\nZürich", "", "", "", "PLZ des Zahlungsempfängers fehlt."},
    {"", "", "", "", "PLZ und Ort des Zahlungsempfängers fehlen."},
};

TEST(QrPayload, AddressTableAsDebtorAndCreditor) {
    for (const AddressCase& c : ADDRESS_TABLE) {
        SCOPED_TRACE(c.address);
        // An empty postal code in the table marks the address as incomplete, which has two
        // outcomes: as debtor it is left out, as creditor the bill is refused.
        const bool complete = std::string(c.postal_code) != "";
        core::Invoice invoice = base_invoice();
        invoice.details["customer_address"] = c.address;
        const Json options = options_with(base_options);
        const auto debtor = split_lines(qr_payload(invoice, options, 100));
        ASSERT_EQ(debtor.size(), 31u);
        expect_structured(debtor, 4);
        if (complete) {
            expect_structured(debtor, 20);
            EXPECT_EQ(debtor[24], c.postal_code);
            EXPECT_EQ(debtor[25], c.town);
            EXPECT_EQ(debtor[26], c.country);
        } else {
            // Left out: the payer writes it in the blank box.
            for (std::size_t i = 20; i < 27; ++i) EXPECT_EQ(debtor[i], "") << i;
        }

        Json creditor = options;
        creditor["bank_creditor_address"] = c.address;
        // The provider's address would step in for an empty creditor address, so it is cleared
        // too. With the country option empty as well, the country has to come from the address, or
        // be CH when that names none.
        creditor["provider_address"] = "";
        creditor["bank_creditor_country"] = "";
        if (complete) {
            const auto lines = split_lines(qr_payload(base_invoice(), creditor, 100));
            expect_structured(lines, 4);
            EXPECT_EQ(lines[8], c.postal_code);
            EXPECT_EQ(lines[9], c.town);
            EXPECT_EQ(lines[10], c.country);
        } else {
            try {
                qr_payload(base_invoice(), creditor, 100);
                ADD_FAILURE() << "no refusal";
            } catch (const QrBillError& error) {
                EXPECT_STREQ(error.what(), c.creditor_refusal);
            }
        }
    }
}

TEST(QrPayload, MultiByteCharactersAtEveryCut) {
    // 2, 3 and 4 bytes; the 4-byte letter is outside the set and becomes its base letter.
    const std::pair<const char*, const char*> wide[] = {
        {"\u00e4", "\u00e4"}, {"\u20ac", "\u20ac"}, {"\U0001D400", "A"}, {"a\u0308", "\u00e4"}};
    // The last pair is a letter and a combining mark, two code points that become one character.
    // They must be joined before the count, or a cut could part them.
    for (const auto& [character, printed] : wide) {
        SCOPED_TRACE(character);
        auto around = [&, character = std::string(character)](std::size_t cap) {
            // The first wide character is the last one that fits and the second is one too many.
            // With a cap of 70 that is 69 letters and the character; for ä these are 71 bytes, so
            // a cut by bytes would split it.
            return std::string(cap - 1, 'a') + character + character + "z";
        };
        core::Invoice invoice = base_invoice();
        invoice.customer = around(70);
        // "Rechnung " takes 9 of the message's 140 characters, which leaves 131 for the number.
        invoice.number = around(140 - 9);
        // No blank comes within the first 70 characters, so the street is cut where the field ends
        // and not at a word.
        invoice.details["customer_address"] =
            around(70) + " " + around(16) + "\n8001 " + around(35);
        Json options = options_with(base_options);
        options["bank_creditor_name"] = around(70);
        const std::string payload = qr_payload(invoice, options, 100);
        ASSERT_TRUE(core::is_valid_utf8(payload));
        const auto lines = split_lines(payload);
        const std::string at_cap = std::string(printed);
        EXPECT_EQ(lines[5], std::string(69, 'a') + at_cap);
        EXPECT_EQ(lines[21], std::string(69, 'a') + at_cap);
        EXPECT_EQ(lines[22], std::string(69, 'a') + at_cap);
        EXPECT_EQ(core::utf8_length(lines[25]), 35u);
        EXPECT_EQ(lines[29], "Rechnung " + std::string(130, 'a') + at_cap);
    }
}

TEST(QrPayload, AddressParser) {
    struct Parts {
        std::string street_line, postal_code, town, country;
    };
    struct Case {
        const char* text;
        Parts expected;
    };
    // The parser fills nothing in: without a country line the country stays empty. A c/o line does
    // not end up in the street line, a last line XX is passed over without becoming the town, and
    // a lone CH is a country, not a street. CRLF ends, blank lines and runs of blanks make no
    // difference.
    const Case cases[] = {
        {"Bahnhofstrasse 1\n8001 Zürich\nCH", {"Bahnhofstrasse 1", "8001", "Zürich", "CH"}},
        {"Postfach 12\n8001 Zürich", {"Postfach 12", "8001", "Zürich", ""}},
        {"Rue du Lac 1268\n2501 Biel\nSchweiz", {"Rue du Lac 1268", "2501", "Biel", "CH"}},
        {"Via Nassa 5\r\n6900 Lugano\r\nSvizzera", {"Via Nassa 5", "6900", "Lugano", "CH"}},
        {"Rue du Rhône 3\n1204 Genève\nsuisse", {"Rue du Rhône 3", "1204", "Genève", "CH"}},
        {"Postfach", {"Postfach", "", "", ""}},
        {"Hauptstrasse 5\n10115 Berlin\nDE", {"Hauptstrasse 5", "10115", "Berlin", "DE"}},
        {"Ring 1\n1010 Wien\nÖsterreich", {"Ring 1", "1010", "Wien", "AT"}},
        {"c/o Muster\nBahnhofstrasse 1\n8001 Zürich", {"Bahnhofstrasse 1", "8001", "Zürich", ""}},
        {"8000 Zürich\nCH", {"", "8000", "Zürich", "CH"}},
        {"CH", {"", "", "", "CH"}},
        {"Dorfstrasse 2\n3000 Bern\nXX", {"Dorfstrasse 2", "3000", "Bern", ""}},  // no country
        {"  Bahnhofstrasse   1 \n\n 8001   Zürich ", {"Bahnhofstrasse 1", "8001", "Zürich", ""}},
        {"", {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        const PostalAddress a = parse_postal_address(c.text);
        EXPECT_EQ(a.street_line, c.expected.street_line) << c.text;
        EXPECT_EQ(a.postal_code, c.expected.postal_code) << c.text;
        EXPECT_EQ(a.town, c.expected.town) << c.text;
        EXPECT_EQ(a.country, c.expected.country) << c.text;
    }
}

TEST(QrPayload, AddressSplitting) {
    // The house number starts at the first number behind the street name and may hold letters,
    // slashes and hyphens. A number at the start, as in "12 Rue", or one followed by a plain word,
    // as in "Hauptstr. 5 Zürich", splits nothing: the whole text stays the street.
    const std::tuple<const char*, const char*, const char*> streets[] = {
        {"Bahnhofstrasse 1", "Bahnhofstrasse", "1"},
        {"Route de Genève   12a", "Route de Genève", "12a"},
        {"Postfach", "Postfach", ""},
        {"Postfach 123 Bahnhofstrasse 5", "Postfach", "123 Bahnhofstrasse 5"},
        {"Hauptstr. 5 Zürich", "Hauptstr. 5 Zürich", ""},
        {"Gasse 3/5-b", "Gasse", "3/5-b"},
        {"12 Rue", "12 Rue", ""},
        {"", "", ""},
    };
    for (const auto& [text, street, house] : streets) {
        EXPECT_EQ(split_street_house(text), std::make_pair(std::string(street), std::string(house)))
            << text;
    }
    // When the text does not match, all of it becomes the town and the code stays empty, so no
    // typed text is lost. That happens to 3 or 11 digits, to a prefix that names no country and to
    // a code with no town behind it.
    const std::tuple<const char*, const char*, const char*> towns[] = {
        {"8001 Zürich", "8001", "Zürich"},
        {"Zürich", "", "Zürich"},
        {"CH-8001 Zürich", "8001", "Zürich"},
        {"FL-9490 Vaduz", "9490", "Vaduz"},
        {"D-78462 Konstanz", "78462", "Konstanz"},
        {"XY-8001 Zürich", "", "XY-8001 Zürich"},  // no country
        {"CH-800 Zürich", "", "CH-800 Zürich"},
        {"8001", "", "8001"},
        {"123 Dorf", "", "123 Dorf"},
        {"12345678901 Ort", "", "12345678901 Ort"},
        {" 9490\tVaduz ", "9490", "Vaduz"},
    };
    for (const auto& [text, code, town] : towns) {
        EXPECT_EQ(split_postal_city(text), std::make_pair(std::string(code), std::string(town)))
            << text;
    }
    // A post office box written before the street on its line: the street is the
    // address, the box joins it.
    const StructuredAddress a =
        structured_address("Name", "Postfach 123 Bahnhofstrasse 5\r\n\r\n8001 Zürich", "");
    EXPECT_EQ(a.street, "Bahnhofstrasse 5, Postfach 123");
    // The 5 stays in the street field because the box follows it, so no house number is given
    // apart.
    EXPECT_EQ(a.house_number, "");
    EXPECT_EQ(a.postal_code, "8001");
    EXPECT_EQ(a.town, "Zürich");
}

TEST(QrPayload, FieldsStayInTheCharacterSet) {
    // Text with nothing printable comes back empty and not as an error, so an empty result is
    // something the caller has to expect.
    const std::tuple<std::string, std::size_t, std::string> cases[] = {
        {"A\nB\rC\tD\x01"
         "E\x7f",
         70, "A B C D E"},
        {"Müller & Söhne – Łódź", 70, "Müller & Söhne - Łódź"},  // the en dash is outside
        {"ǍǎŞ€", 70, "AaŞ€"},
        {"ﬁne", 70, "fine"},
        {"日本", 70, ""},
        {"\xC3", 70, ""},  // a broken sequence
        {"ÄÖÜ", 2, "ÄÖ"},  // cut by characters, never inside a sequence
        {"Rechnung", 3, "Rec"},
    };
    for (const auto& [text, max, expected] : cases)
        EXPECT_EQ(qr_field(text, max), expected) << text;
}

}  // namespace
}  // namespace zelmo::rendering::qr_bill
