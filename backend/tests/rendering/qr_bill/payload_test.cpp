#include "app/rendering/qr_bill/payload.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/core/records/document_options.h"

namespace zelmo::rendering::qr_bill {
namespace {

Json options_with(const Json& changes) {
    Json options = core::default_document_options();
    for (auto it = changes.begin(); it != changes.end(); ++it) options[it.key()] = it.value();
    return options;
}

core::Invoice base_invoice() {
    core::Invoice invoice;
    invoice.id = 7;
    invoice.number = "RE-2026-0042";
    invoice.customer = "Pia-Maria Rutschmann-Schnyder";
    invoice.total = 100;
    invoice.currency = "CHF";
    invoice.details = {{"customer_address", "Grosse Marktgasse 28\n9400 Rorschach"}};
    return invoice;
}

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

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

struct PayloadCase {
    const char* name;
    Json invoice_details;  // replaces the details when not null
    std::string customer;  // replaces the customer when not empty
    double total;
    Json options;                      // over base_options
    std::map<int, std::string> lines;  // line number (1-based) -> expected text
};

TEST(QrPayload, LinesByteForByte) {
    const std::string a100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "Ä";
        return s;
    }();
    const std::string a70 = a100.substr(0, 140);  // 70 two-byte characters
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
        {"empty creditor and debtor data",
         {{"customer_address", ""}},
         "",
         100,
         {{"bank_creditor_name", ""},
          {"provider_name", ""},
          {"bank_creditor_address", ""},
          {"provider_address", ""},
          {"bank_creditor_country", ""}},
         {{6, ""},
          {7, ""},
          {8, ""},
          {9, ""},
          {10, ""},
          {11, "CH"},
          {23, ""},
          {24, ""},
          {25, ""},
          {26, ""}}},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        core::Invoice invoice = base_invoice();
        if (!c.invoice_details.is_null()) invoice.details = c.invoice_details;
        if (!c.customer.empty()) invoice.customer = c.customer;
        invoice.total = c.total;
        Json options = options_with(base_options);
        for (auto it = c.options.begin(); it != c.options.end(); ++it)
            options[it.key()] = it.value();
        std::vector<std::string> expected = base_lines;
        for (const auto& [line, text] : c.lines) expected.at(line - 1) = text;
        ASSERT_EQ(expected.size(), 31u);
        EXPECT_EQ(qr_payload(invoice, options), joined(expected));
    }
}

TEST(QrPayload, NumberWithoutDigitsTakesTheId) {
    core::Invoice invoice = base_invoice();
    invoice.number = "RE-ohne";
    invoice.id = 4711;
    EXPECT_EQ(generated_qr_reference(invoice), "000000000000000000000047119");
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
            qr_payload(invoice, options);
            ADD_FAILURE() << "no refusal";
        } catch (const QrBillError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // The largest amount still fits, and EUR is allowed.
    core::Invoice invoice = base_invoice();
    invoice.total = 999999999.99;
    invoice.currency = "EUR";
    const std::string payload = qr_payload(
        invoice, options_with({{"tax_mode", "not_vat"}, {"bank_iban", base_options["bank_iban"]}}));
    EXPECT_NE(payload.find("\n999999999.99\nEUR\n"), std::string::npos);
}

TEST(QrPayload, IbanAndReferenceChecks) {
    EXPECT_EQ(normalized_iban(" ch44 3199\t9123 0008 8901 2\n"), "CH4431999123000889012");
    EXPECT_EQ(normalized_iban(std::string(40, 'a')).size(), 34u);
    EXPECT_TRUE(is_valid_iban("CH9300762011623852957"));
    EXPECT_FALSE(is_valid_iban("CH9300762011623852958"));
    EXPECT_TRUE(is_qr_iban("CH5730000123000889012"));
    EXPECT_TRUE(is_qr_iban("CH4431999123000889012"));
    EXPECT_FALSE(is_qr_iban("CH4929999123000889012"));
    EXPECT_FALSE(is_qr_iban("CH5232000123000889012"));
    EXPECT_FALSE(is_qr_iban("CH44A1999"));
    EXPECT_FALSE(is_qr_iban("DE44319991230008890"));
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
}

TEST(QrPayload, AddressSplitting) {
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
    const std::tuple<const char*, const char*, const char*> towns[] = {
        {"8001 Zürich", "8001", "Zürich"},
        {"Zürich", "", "Zürich"},
        {"CH-8001 Zürich", "", "CH-8001 Zürich"},
        {"8001", "", "8001"},
        {"123 Dorf", "", "123 Dorf"},
        {"12345678901 Ort", "", "12345678901 Ort"},
        {" 9490\tVaduz ", "9490", "Vaduz"},
    };
    for (const auto& [text, code, town] : towns) {
        EXPECT_EQ(split_postal_city(text), std::make_pair(std::string(code), std::string(town)))
            << text;
    }
    // Cut after splitting: the house number to 16 characters.
    const StructuredAddress a =
        structured_address("Name", "Postfach 123 Bahnhofstrasse 5\r\n\r\n8001 Zürich", "");
    EXPECT_EQ(a.street, "Postfach");
    EXPECT_EQ(a.house_number, "123 Bahnhofstras");
    EXPECT_EQ(a.postal_code, "8001");
    EXPECT_EQ(a.town, "Zürich");
}

TEST(QrPayload, FieldsStayInTheCharacterSet) {
    const std::tuple<std::string, std::size_t, std::string> cases[] = {
        {"A\nB\rC\tD\x01"
         "E\x7f",
         70, "A B C D E "},
        {"Müller & Söhne – Łódź", 70, "Müller & Söhne   Łódź"},  // the en dash is outside
        {"ǍǎŞ€", 70, "AaŞ€"},
        {"ﬁne", 70, "fine"},
        {"日本", 70, "  "},
        {"\xC3", 70, " "},  // a broken sequence
        {"ÄÖÜ", 2, "ÄÖ"},   // cut by characters, never inside a sequence
        {"Rechnung", 3, "Rec"},
    };
    for (const auto& [text, max, expected] : cases)
        EXPECT_EQ(qr_field(text, max), expected) << text;
}

}  // namespace
}  // namespace zelmo::rendering::qr_bill
