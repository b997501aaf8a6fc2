#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core/records/document_options.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/rendering/qr_bill/address.h"
#include "rendering/pdf/pdf_tools.h"
#include "support/backend_server.h"

namespace zelmo::rendering::settings {
namespace {

using core::testing::BackendServer;
using Json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

httplib::MultipartFormDataItems form(const Fields& fields) {
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
    return items;
}

void add_file(httplib::MultipartFormDataItems& items, std::string field, std::string bytes,
              std::string filename) {
    items.push_back(
        {std::move(field), std::move(bytes), std::move(filename), "application/octet-stream"});
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string font_bytes() {
    return file_bytes("/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Regular.ttf");
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// A PNG whose header claims the size; the image data is never reached.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string chunk = "IHDR";
    put32(chunk, width);
    put32(chunk, height);
    chunk += std::string("\x08\x02\x00\x00\x00", 5);
    put32(png, 13);
    png += chunk;
    put32(png, crc32(chunk));
    return png;
}

class PdfSettingsPage : public ::testing::Test {
  protected:
    core::PdfSettings stored() {
        auto session = server.db();
        auto all = core::find_records<core::PdfSettings>(session);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? core::PdfSettings{} : all.front();
    }
    std::vector<core::PricingHistory> history() {
        auto session = server.db();
        return core::find_records<core::PricingHistory>(session, "1 = 1 ORDER BY id");
    }
    core::RecordId owner() {
        auto session = server.db();
        return core::find_records<core::User>(session).front().id;
    }
    httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& items) {
        return client.Post(path, items);
    }

    BackendServer server;
    httplib::Client client = server.same_origin_client();
};

TEST_F(PdfSettingsPage, ShowsTheChosenTypeAndFallsBackToTheQuote) {
    auto page = client.Get("/settings/pdf?document_type=invoice");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Anzeigen (Rechnung)"), std::string::npos);
    EXPECT_NE(page->body.find("name=\"document_type\" value=\"invoice\""), std::string::npos);
    EXPECT_EQ(page->body.find("quote_template_id"), std::string::npos);  // quotes only
    auto unknown = client.Get("/settings/pdf?document_type=offer");
    ASSERT_EQ(unknown->status, 200);
    EXPECT_NE(unknown->body.find("Anzeigen (Offerte)"), std::string::npos);
    EXPECT_NE(unknown->body.find("quote_template_id"), std::string::npos);
    for (const char* block :
         {"logo", "title", "meta", "provider", "customer", "subject", "summary"})
        EXPECT_NE(unknown->body.find(std::string("data-block=\"") + block + "\""),
                  std::string::npos)
            << block;
    // The QR bill stands where the guidelines put it: its old blocks are not offered.
    for (const char* block : {"qr_code", "qr_info"})
        EXPECT_EQ(unknown->body.find(std::string("data-block=\"") + block + "\""),
                  std::string::npos)
            << block;
}

// The stored creditor address as the page shows it, in the fields the bill reads.
TEST_F(PdfSettingsPage, BankFieldsShowTheParsedAddress) {
    ASSERT_EQ(client.Get("/settings/pdf")->status, 200);  // creates the settings
    struct Case {
        const char* name;
        Json options;
        const char *street, *postal_code, *city, *country;
        const char* problem;  // "" when the bill is possible
    };
    const Case cases[] = {
        {"the setup's three lines",
         {{"bank_creditor_address", "Bahnhofstrasse 123\n3011 Bern\nCH"}},
         "Bahnhofstrasse 123",
         "3011",
         "Bern",
         "CH",
         ""},
        {"a post office box",
         {{"bank_creditor_address", "Postfach 12\n8001 Zürich"}},
         "Postfach 12",
         "8001",
         "Zürich",
         "CH",
         ""},
        {"a country name",
         {{"bank_creditor_address", "Rue du Lac 1268\n2501 Biel\nSchweiz"}},
         "Rue du Lac 1268",
         "2501",
         "Biel",
         "CH",
         ""},
        {"abroad",
         {{"bank_creditor_address", "Hauptstrasse 5\n9490 Vaduz\nLiechtenstein"}},
         "Hauptstrasse 5",
         "9490",
         "Vaduz",
         "LI",
         ""},
        {"a street beside a post office box",
         {{"bank_creditor_address", "Werkstrasse 5\nPostfach\n8400 Winterthur"}},
         "Werkstrasse 5\nPostfach",
         "8400",
         "Winterthur",
         "CH",
         ""},
        {"only a post office box",
         {{"bank_creditor_address", "Postfach"}},
         "Postfach",
         "",
         "",
         "CH",
         "PLZ und Ort des Zahlungsempfängers fehlen."},
        {"a stored reference of zeros",
         {{"bank_creditor_address", "Postfach 12\n8001 Zürich"},
          {"bank_qr_reference", "000000000000000000000000000"}},
         "Postfach 12",
         "8001",
         "Zürich",
         "CH",
         "QR-Referenz ist ungültig."},
        {"a postal code written with its country",
         {{"bank_creditor_address", "Technikumstrasse 9\nCH-8400 Winterthur"}},
         "Technikumstrasse 9",
         "8400",
         "Winterthur",
         "CH",
         ""},
        // Stored before the country was checked on save: shown whole, never cut.
        {"a town stored as country",
         {{"bank_creditor_address", "Postfach 12\n8400 Winterthur"},
          {"bank_creditor_country", "Zürich"}},
         "Postfach 12",
         "8400",
         "Winterthur",
         "Zürich",
         "Land des Zahlungsempfängers ist kein ISO-Ländercode (z. B. CH)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto session = server.db();
            core::PdfSettings settings = core::find_records<core::PdfSettings>(session).front();
            Json options = core::merged_document_options(settings.document_options);
            options["bank_iban"] = "CH44 3199 9123 0008 8901 2";
            options["bank_qr_reference"] = "";
            for (auto it = c.options.begin(); it != c.options.end(); ++it)
                options[it.key()] = it.value();
            settings.document_options = options;
            core::save_record(session, settings);
            session.commit();
        }
        auto page = client.Get("/settings/pdf?document_type=invoice");
        ASSERT_EQ(page->status, 200);
        auto field = [&](const std::string& key, const std::string& value) {
            if (key == "bank_creditor_address")
                return page->body.find("name=\"" + key + "\" rows=\"3\" maxlength=\"20000\">" +
                                       value + "</textarea>") != std::string::npos;
            return page->body.find("name=\"" + key + "\" value=\"" + value + "\"") !=
                   std::string::npos;
        };
        EXPECT_TRUE(field("bank_creditor_address", c.street));
        EXPECT_TRUE(field("bank_creditor_postal_code", c.postal_code));
        EXPECT_TRUE(field("bank_creditor_city", c.city));
        EXPECT_TRUE(field("bank_creditor_country", c.country));
        EXPECT_EQ(page->body.find("name=\"bank_creditor_postal_city\""), std::string::npos);
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(page->body.find("qr-bill-problem"), std::string::npos);
        } else {
            EXPECT_NE(page->body.find(std::string("Keine QR-Rechnung möglich: ") + c.problem),
                      std::string::npos);
        }
    }
    // Saving the fields as shown stores them apart; the old blocks of the QR bill stay.
    auto session = server.db();
    core::PdfSettings settings = core::find_records<core::PdfSettings>(session).front();
    Json options = core::merged_document_options(settings.document_options);
    options["bank_creditor_address"] = "Bahnhofstrasse 123\n3011 Bern\nCH";
    options["bank_qr_reference"] = "";
    Json layout = core::default_document_options()["pdf_layout"];
    layout["qr_info"] = {{"x", 130}, {"y", 195}, {"width", 80}, {"height", 80}};
    options["document_profiles"]["invoice"]["pdf_layout"] = layout;
    settings.document_options = options;
    core::save_record(session, settings);
    session.commit();
    auto page = client.Get("/settings/pdf?document_type=invoice");
    const std::string marker = "name=\"pdf_layout_json\" id=\"pdf_layout_json\" value=\"";
    const std::size_t at = page->body.find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string posted_layout = page->body.substr(at + marker.size());
    posted_layout = posted_layout.substr(0, posted_layout.find('"'));
    for (std::string::size_type p; (p = posted_layout.find("&quot;")) != std::string::npos;)
        posted_layout.replace(p, 6, "\"");
    ASSERT_EQ(post("/settings/pdf", form({{"document_type", "invoice"},
                                          {"bank_iban", "CH44 3199 9123 0008 8901 2"},
                                          {"bank_creditor_address", "Bahnhofstrasse 123"},
                                          {"bank_creditor_postal_code", "3011"},
                                          {"bank_creditor_city", "Bern"},
                                          {"bank_creditor_country", "CH"},
                                          {"pdf_layout_json", posted_layout}}))
                  ->status,
              303);
    const Json saved = core::merged_document_options(stored().document_options);
    EXPECT_EQ(saved["bank_creditor_address"], "Bahnhofstrasse 123");
    EXPECT_EQ(saved["bank_creditor_postal_code"], "3011");
    EXPECT_EQ(saved["bank_creditor_city"], "Bern");
    EXPECT_EQ(saved["document_profiles"]["invoice"]["pdf_layout"]["qr_info"]["x"], 130.0);
    EXPECT_EQ(saved["document_profiles"]["invoice"]["pdf_layout"]["qr_info"]["width"], 80.0);
}

// The page's fields as a browser sends them back: the value of an input or the
// text of a textarea, unescaped.
std::string shown_value(const std::string& body, const std::string& key) {
    std::string value;
    const std::string area = "name=\"" + key + "\" rows=\"3\" maxlength=\"20000\">";
    const std::string input = "name=\"" + key + "\" value=\"";
    if (const std::size_t at = body.find(area); at != std::string::npos) {
        const std::size_t start = at + area.size();
        value = body.substr(start, body.find("</textarea>", start) - start);
    } else if (const std::size_t at = body.find(input); at != std::string::npos) {
        const std::size_t start = at + input.size();
        value = body.substr(start, body.find('"', start) - start);
    } else {
        ADD_FAILURE() << "no field " << key;
    }
    for (const auto& [entity, text] : {std::pair{"&quot;", "\""},
                                       {"&apos;", "'"},
                                       {"&#39;", "'"},
                                       {"&lt;", "<"},
                                       {"&gt;", ">"},
                                       {"&#x2F;", "/"},
                                       {"&#x27;", "'"},
                                       {"&#x3D;", "="},
                                       {"&#x60;", "`"},
                                       {"&amp;", "&"}}) {
        for (std::size_t p; (p = value.find(entity)) != std::string::npos;)
            value.replace(p, std::string_view(entity).size(), text);
    }
    return value;
}

// Every line of the creditor's address is shown and kept: saving the page as shown,
// twice, leaves the bill's creditor as it was (its c/o line included), and a line the
// bill leaves out is named on the page.
TEST_F(PdfSettingsPage, TheCreditorsAddressSurvivesEverySave) {
    ASSERT_EQ(client.Get("/settings/pdf")->status, 200);  // creates the settings
    struct Case {
        const char* address;
        std::vector<std::string> fields;  // name, street, house number, postal code, town, country
        const char* notice;               // part of the page's notice; "" for none
    };
    const Case cases[] = {
        {"c/o Muster Treuhand AG\nBahnhofstrasse 1\n8001 Zürich",
         {"Druckerei Muster AG, c/o Muster Treuhand AG", "Bahnhofstrasse", "1", "8001", "Zürich",
          "CH"},
         ""},
        {"c / o Muster Treuhand AG, Bahnhofstrasse 1, 8001 Zürich",
         {"Druckerei Muster AG, c / o Muster Treuhand AG", "Bahnhofstrasse", "1", "8001", "Zürich",
          "CH"},
         ""},
        {"z. Hd. Frau Anna Muster\nBahnhofstrasse 1\n8001 Zürich",
         {"Druckerei Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "Die Adresszeile «z. Hd. Frau Anna Muster» fehlt"},
        {"Bahnhofstrasse 1\nz. Hd. Frau Anna Muster\nc/o Muster Treuhand AG\n8001 Zürich\nSchweiz",
         {"Druckerei Muster AG, c/o Muster Treuhand AG", "Bahnhofstrasse", "1", "8001", "Zürich",
          "CH"},
         "Die Adresszeile «z. Hd. Frau Anna Muster» fehlt"},
        {"Werkstrasse 5\nPostfach\n8400 Winterthur",
         {"Druckerei Muster AG", "Werkstrasse 5, Postfach", "", "8400", "Winterthur", "CH"},
         ""},
        {"Damrak 1\n1012 AB Amsterdam, Niederlande",
         {"Druckerei Muster AG", "Damrak", "1", "1012 AB", "Amsterdam", "NL"},
         ""},
        {"Junkerstrasse 86\n8238 Büsingen am Hochrhein",
         {"Druckerei Muster AG", "Junkerstrasse", "86", "8238", "Büsingen am Hochrhein", "DE"},
         ""},
        {"Piazza Roma 1\nCH-6911 Campione d'Italia",
         {"Druckerei Muster AG", "Piazza Roma", "1", "6911", "Campione d'Italia", "IT"},
         ""},
        {"Äulestrasse 5\n9490 Vaduz\nFL",
         {"Druckerei Muster AG", "Äulestrasse", "5", "9490", "Vaduz", "LI"},
         ""},
        {"Rue de Lausanne 12\n1700 Fribourg, FR",
         {"Druckerei Muster AG", "Rue de Lausanne", "12", "1700", "Fribourg", "CH"},
         ""},
        {"Hauptstrasse Nr. 5\nCH 8001 Zürich",
         {"Druckerei Muster AG", "Hauptstrasse", "5", "8001", "Zürich", "CH"},
         ""},
    };
    auto creditor = [&] {
        const qr_bill::PartyAddress party = qr_bill::creditor_party(
            core::document_options_for_type(stored().document_options, "invoice"));
        return std::vector<std::string>{party.name,        party.street, party.house_number,
                                        party.postal_code, party.town,   party.country};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        {
            auto session = server.db();
            core::PdfSettings settings = core::find_records<core::PdfSettings>(session).front();
            Json options = core::merged_document_options(settings.document_options);
            options["bank_iban"] = "CH44 3199 9123 0008 8901 2";
            options["bank_qr_reference"] = "";
            options["bank_creditor_name"] = "Druckerei Muster AG";
            options["bank_creditor_address"] = c.address;
            for (const char* key : {"bank_creditor_postal_code", "bank_creditor_city",
                                    "bank_creditor_postal_city", "bank_creditor_country"})
                options[key] = "";
            settings.document_options = options;
            core::save_record(session, settings);
            session.commit();
        }
        EXPECT_EQ(creditor(), c.fields);
        for (int save = 1; save <= 2; ++save) {
            SCOPED_TRACE("save " + std::to_string(save));
            auto page = client.Get("/settings/pdf?document_type=invoice");
            ASSERT_EQ(page->status, 200);
            EXPECT_EQ(page->body.find("qr-bill-problem"), std::string::npos);
            if (std::string(c.notice).empty()) {
                EXPECT_EQ(page->body.find("qr-creditor-notice"), std::string::npos);
            } else {
                EXPECT_NE(page->body.find("id=\"qr-creditor-notice\">Hinweis zum QR-Zahlteil: "),
                          std::string::npos);
                EXPECT_NE(page->body.find(c.notice), std::string::npos);
            }
            Fields posted = {{"document_type", "invoice"},
                             {"bank_iban", "CH44 3199 9123 0008 8901 2"}};
            for (const char* key :
                 {"bank_creditor_name", "bank_creditor_address", "bank_creditor_postal_code",
                  "bank_creditor_city", "bank_creditor_country"})
                posted.emplace_back(key, shown_value(page->body, key));
            ASSERT_EQ(post("/settings/pdf", form(posted))->status, 303);
            EXPECT_EQ(creditor(), c.fields);
        }
    }
}

// A creditor postal code of signs alone is refused, and nothing is stored.
TEST_F(PdfSettingsPage, ACreditorPostalCodeWithoutLetterOrDigitIsRefused) {
    ASSERT_EQ(post("/settings/pdf", form({{"document_type", "invoice"},
                                          {"bank_creditor_postal_code", "8001"},
                                          {"bank_creditor_city", "Zürich"}}))
                  ->status,
              303);
    for (const char* code : {",,,,", " - ", "."}) {
        SCOPED_TRACE(code);
        const std::size_t entries = history().size();
        auto res = post("/settings/pdf", form({{"document_type", "invoice"},
                                               {"provider_name", "Neu"},
                                               {"bank_creditor_postal_code", code},
                                               {"bank_creditor_city", "Zürich"}}));
        ASSERT_EQ(res->status, 400);
        EXPECT_NE(
            res->body.find("PLZ muss mindestens eine Ziffer oder einen Buchstaben enthalten."),
            std::string::npos);
        const Json options = core::merged_document_options(stored().document_options);
        EXPECT_EQ(options["bank_creditor_postal_code"], "8001");
        EXPECT_NE(options["provider_name"], "Neu");
        EXPECT_EQ(history().size(), entries);
    }
}

TEST_F(PdfSettingsPage, InvalidQrReferencesAreRefusedOnSave) {
    struct Case {
        const char* reference;
        int status;
    };
    const Case cases[] = {
        {"000000000000000000000000000", 400},
        {"21 00000 00003 13947 14300 09018", 400},  // wrong check digit
        {"2100000000031394714300090", 400},         // too short
        {"21 00000 00003 13947 14300 09017", 303},
        {"", 303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        const std::size_t entries = history().size();
        auto res = post("/settings/pdf", form({{"document_type", "invoice"},
                                               {"provider_name", std::string("Neu ") + c.reference},
                                               {"bank_qr_reference", c.reference}}));
        ASSERT_EQ(res->status, c.status);
        const Json options = core::merged_document_options(stored().document_options);
        if (c.status == 400) {
            EXPECT_NE(res->body.find("QR-Referenz ist ungültig."), std::string::npos);
            EXPECT_NE(options["provider_name"],
                      std::string("Neu ") + c.reference);  // nothing stored
            EXPECT_EQ(history().size(), entries);
        } else {
            EXPECT_EQ(options["bank_qr_reference"], c.reference);
        }
    }
}

// A QR reference goes unused with an ordinary IBAN: the page says so beside the other
// bill problems.
TEST_F(PdfSettingsPage, AQrReferenceBesideAPlainIbanIsWarnedOf) {
    ASSERT_EQ(client.Get("/settings/pdf")->status, 200);  // creates the settings
    struct Case {
        const char* iban;
        const char* reference;
        bool warned;
    };
    const Case cases[] = {
        {"CH93 0076 2011 6238 5295 7", "21 00000 00003 13947 14300 09017", true},
        {"CH44 3199 9123 0008 8901 2", "21 00000 00003 13947 14300 09017", false},
        {"CH93 0076 2011 6238 5295 7", "", false},
        {"", "21 00000 00003 13947 14300 09017", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.iban) + " / " + c.reference);
        {
            auto session = server.db();
            core::PdfSettings settings = core::find_records<core::PdfSettings>(session).front();
            Json options = core::merged_document_options(settings.document_options);
            options["bank_iban"] = c.iban;
            options["bank_qr_reference"] = c.reference;
            options["bank_creditor_address"] = "Bahnhofstrasse 1\n8001 Zürich";
            settings.document_options = options;
            core::save_record(session, settings);
            session.commit();
        }
        auto page = client.Get("/settings/pdf?document_type=invoice");
        ASSERT_EQ(page->status, 200);
        EXPECT_EQ(page->body.find("qr-bill-problem"), std::string::npos);
        const bool warned = page->body.find("id=\"qr-reference-problem\"") != std::string::npos;
        EXPECT_EQ(warned, c.warned);
        if (c.warned) {
            EXPECT_NE(page->body.find("eine QR-Referenz gilt nur mit einer QR-IBAN"),
                      std::string::npos);
        }
    }
}

TEST_F(PdfSettingsPage, TheCreditorsCountryIsAnIsoCode) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zürich", nullptr}, {"Türkei", nullptr}, {"XX", nullptr}, {"C", nullptr},
        {"Schweiz", "CH"},   {"li", "LI"},        {"DE", "DE"},    {"", ""},
    };
    for (const auto& [posted, stored_as] : cases) {
        SCOPED_TRACE(posted);
        const std::size_t entries = history().size();
        auto res = post("/settings/pdf", form({{"document_type", "invoice"},
                                               {"provider_name", std::string("Neu ") + posted},
                                               {"bank_creditor_country", posted}}));
        const Json options = core::merged_document_options(stored().document_options);
        if (stored_as == nullptr) {
            ASSERT_EQ(res->status, 400);
            EXPECT_NE(
                res->body.find("Land muss ein ISO-Ländercode aus zwei Buchstaben sein (z. B. CH)."),
                std::string::npos);
            EXPECT_NE(options["provider_name"], std::string("Neu ") + posted);
            EXPECT_EQ(history().size(), entries);
        } else {
            ASSERT_EQ(res->status, 303);
            EXPECT_EQ(options["bank_creditor_country"], stored_as);
        }
    }
}

TEST_F(PdfSettingsPage, SaveStoresTheRecordTheProfileAndAHistoryEntry) {
    auto res =
        post("/settings/pdf", form({{"document_type", " work_order "},
                                    {"logo_position", "top_left"},
                                    {"font_family", "Times-Roman"},
                                    {"title_size", "45"},
                                    {"body_size", "10.5"},
                                    {"provider_name", "Muster Druck AG"},
                                    {"bank_iban", " CH93 0076 2011 6238 5295 7 "},
                                    {"show_title", "1"},
                                    {"pdf_layout_json", R"({"logo": {"x": 150, "width": 50}})"},
                                    {"quote_template_id", "77"}}));
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/settings/pdf?document_type=work_order");

    const core::PdfSettings settings = stored();
    EXPECT_EQ(settings.logo_position, "top_left");
    EXPECT_EQ(settings.font_family, "Times-Roman");
    EXPECT_EQ(settings.title_size, 40.0);
    EXPECT_EQ(settings.heading_size, 15.0);  // not posted
    EXPECT_EQ(settings.body_size, 10.5);
    EXPECT_EQ(settings.logo_width_mm, 50.0);
    EXPECT_FALSE(settings.quote_template_id);
    const Json options = core::merged_document_options(settings.document_options);
    EXPECT_EQ(options["provider_name"], "Muster Druck AG");
    EXPECT_EQ(options["bank_iban"], "CH93 0076 2011 6238 5295 7");
    const Json& profile = options["document_profiles"]["work_order"];
    EXPECT_EQ(profile["font_family"], "Times-Roman");
    EXPECT_EQ(profile["pdf_layout"]["logo"]["x"], 150.0);
    EXPECT_EQ(profile["show_title"], true);
    EXPECT_EQ(profile["show_meta"], false);
    EXPECT_FALSE(options["document_profiles"].contains("quote"));

    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor PDF-Design Zavovez bearbeiten");
    EXPECT_EQ(entries[0].source, "manual");

    // The page shows what was stored.
    auto page = client.Get("/settings/pdf?document_type=work_order");
    EXPECT_NE(page->body.find("value=\"Muster Druck AG\""), std::string::npos);
}

TEST_F(PdfSettingsPage, TypedFieldsThatAreNoNumbersChangeNothing) {
    auto res = post("/settings/pdf", form({{"title_size", "gross"}, {"provider_name", "X AG"}}));
    EXPECT_EQ(res->status, 400);
    res = post("/settings/pdf", form({{"quote_template_id", "1.5"}}));
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(history().empty());
    auto session = server.db();
    for (const auto& settings : core::find_records<core::PdfSettings>(session))
        EXPECT_NE(core::merged_document_options(settings.document_options)["provider_name"],
                  "X AG");
}

TEST_F(PdfSettingsPage, LogoUploadsAreCheckedByTheirContent) {
    std::string png = zelmo::testing::test_png(120, 40, true);
    std::string exact = png;
    exact.resize(2'000'000, '\0');  // trailing bytes after the image end
    auto items = form({{"document_type", "quote"}});
    add_file(items, "logo_file", exact, "logo.gif");
    ASSERT_EQ(post("/settings/pdf", items)->status, 303);
    EXPECT_EQ(stored().logo_mime, "image/png");
    EXPECT_EQ(stored().logo_filename, "logo.gif");
    EXPECT_EQ(stored().logo_data.size(), 2'000'000u);
    EXPECT_NE(client.Get("/settings/pdf")->body.find("src=\"data:image/png;base64,iVBOR"),
              std::string::npos);

    struct Refusal {
        std::string bytes;
        std::string name;
        std::string message;
    };
    std::string too_big = png;
    too_big.resize(2'000'001, '\0');
    const std::vector<Refusal> refusals = {
        {too_big, "logo.png", "Logo ist zu gross."},
        {"GIF89a\x01\x00\x01\x00", "logo.png", "Logo muss eine PNG- oder JPEG-Datei sein."},
        {std::string("\x89PNG\r\n\x1a\n", 8) + "kaputt", "logo.png",
         "Logo muss eine PNG- oder JPEG-Datei sein."},
        {png_header(8000, 5001), "riesig.png", "Logo ist zu gross."},
    };
    const std::size_t entries_before = history().size();
    for (const auto& refusal : refusals) {
        auto refused = form({{"provider_name", "Nicht gespeichert"}});
        add_file(refused, "logo_file", refusal.bytes, refusal.name);
        auto res = post("/settings/pdf", refused);
        ASSERT_EQ(res->status, 400) << refusal.message;
        EXPECT_NE(res->body.find(refusal.message), std::string::npos) << res->body;
    }
    EXPECT_EQ(history().size(), entries_before);
    EXPECT_EQ(stored().logo_data.size(), 2'000'000u);
    EXPECT_NE(core::merged_document_options(stored().document_options)["provider_name"],
              "Nicht gespeichert");

    // An empty file field keeps the logo; removal clears it after a history entry.
    auto keep = form({});
    add_file(keep, "logo_file", "", "");
    ASSERT_EQ(post("/settings/pdf", keep)->status, 303);
    EXPECT_EQ(stored().logo_data.size(), 2'000'000u);
    auto removed = post("/settings/pdf/logo/delete", form({{"document_type", "invoice"}}));
    ASSERT_EQ(removed->status, 303);
    EXPECT_EQ(removed->get_header_value("Location"), "/settings/pdf?document_type=invoice");
    EXPECT_TRUE(stored().logo_data.empty());
    EXPECT_EQ(stored().logo_mime, "");
    EXPECT_EQ(history().back().label, "Vor Logo entfernen");
    // Again without a logo: still an entry and the redirect.
    ASSERT_EQ(post("/settings/pdf/logo/delete", form({}))->status, 303);
    EXPECT_EQ(history().back().label, "Vor Logo entfernen");
}

// A logo too tall for its place is printed smaller; the page says so.
TEST_F(PdfSettingsPage, ATallLogoIsNoticedOnThePage) {
    const auto upload = [&](int width, int height) {
        auto items = form({{"document_type", "quote"}});
        add_file(items, "logo_file", zelmo::testing::test_png(width, height, true), "logo.png");
        ASSERT_EQ(post("/settings/pdf", items)->status, 303);
    };
    upload(200, 1200);
    const std::string tall = client.Get("/settings/pdf")->body;
    EXPECT_NE(tall.find("id=\"logo-size-notice\""), std::string::npos);
    EXPECT_NE(tall.find("verkleinert gedruckt"), std::string::npos);
    upload(900, 240);
    EXPECT_EQ(client.Get("/settings/pdf")->body.find("logo-size-notice"), std::string::npos);
}

TEST_F(PdfSettingsPage, FontUploadsAreParsedAndSwitchOnlyTheSavedType) {
    ASSERT_EQ(post("/settings/pdf", form({{"document_type", "quote"}, {"font_family", "Courier"}}))
                  ->status,
              303);
    struct Refusal {
        std::string bytes;
        std::string message;
    };
    std::string too_big = font_bytes();
    too_big.resize(4'000'001, '\0');
    std::string garbage(std::string("\x00\x01\x00\x00", 4));
    garbage.resize(3000, 'z');
    const std::vector<Refusal> refusals = {
        {too_big, "Font ist zu gross."},
        {"wOFF0000", "Font muss eine TTF-, OTF- oder TTC-Datei sein."},
        {"true0000", "Font muss eine TTF-, OTF- oder TTC-Datei sein."},
        {garbage, "Font konnte nicht gelesen werden."},
    };
    for (const auto& refusal : refusals) {
        auto items = form({{"document_type", "invoice"}});
        add_file(items, "font_file", refusal.bytes, "schrift.ttf");
        auto res = post("/settings/pdf", items);
        ASSERT_EQ(res->status, 400) << refusal.message;
        EXPECT_NE(res->body.find(refusal.message), std::string::npos) << res->body;
    }
    // A refused logo with a good font stores neither.
    auto both = form({{"document_type", "invoice"}});
    add_file(both, "logo_file", "GIF89a", "logo.gif");
    add_file(both, "font_file", font_bytes(), "schmal.ttf");
    EXPECT_EQ(post("/settings/pdf", both)->status, 400);
    EXPECT_TRUE(stored().custom_font_data.empty());
    EXPECT_EQ(history().size(), 1u);

    auto items = form({{"document_type", "invoice"}, {"font_family", "Helvetica"}});
    add_file(items, "font_file", font_bytes(), "schmal.ttf");
    ASSERT_EQ(post("/settings/pdf", items)->status, 303);
    core::PdfSettings settings = stored();
    EXPECT_EQ(settings.font_family, "custom");
    EXPECT_EQ(settings.custom_font_filename, "schmal.ttf");
    EXPECT_EQ(settings.custom_font_data, font_bytes());
    Json options = core::merged_document_options(settings.document_options);
    EXPECT_EQ(options["document_profiles"]["invoice"]["font_family"], "custom");
    EXPECT_EQ(options["document_profiles"]["quote"]["font_family"], "Courier");

    ASSERT_EQ(post("/settings/pdf/font/delete", form({}))->status, 303);
    settings = stored();
    EXPECT_TRUE(settings.custom_font_data.empty());
    EXPECT_EQ(settings.custom_font_filename, "");
    EXPECT_EQ(settings.font_family, "ArialNarrow");
    options = core::merged_document_options(settings.document_options);
    EXPECT_EQ(options["document_profiles"]["invoice"]["font_family"], "ArialNarrow");
    EXPECT_EQ(options["document_profiles"]["quote"]["font_family"], "Courier");
    EXPECT_EQ(history().back().label, "Vor Schrift entfernen");
}

TEST_F(PdfSettingsPage, TextTemplatesAndTheQuoteTemplateLink) {
    ASSERT_EQ(
        post("/settings/pdf/templates", form({{"name", "   "}, {"body", "  Hallo  "}}))->status,
        303);
    core::TextTemplate first;
    core::RecordId other_id = 0;
    {
        auto session = server.db();
        first = core::find_records<core::TextTemplate>(session).front();
        core::User other;
        other.username = "andere";
        other.password_hash = "x";
        core::save_record(session, other);
        core::TextTemplate foreign{.owner_id = other.id, .name = "Fremd"};
        core::save_record(session, foreign);
        other_id = foreign.id;
        session.commit();
    }
    EXPECT_EQ(first.name, "Textvorlage");
    EXPECT_EQ(first.body, "Hallo");
    EXPECT_EQ(history().back().label, "Vor Textvorlage erstellen: ");
    EXPECT_EQ(history().back().snapshot.value("history_area", ""), "text_templates");

    const std::string path = "/settings/pdf/templates/" + std::to_string(first.id);
    ASSERT_EQ(post(path, form({{"name", " "}, {"body", " "}}))->status, 303);
    {
        auto session = server.db();
        auto changed = core::find_record<core::TextTemplate>(session, first.id);
        EXPECT_EQ(changed->name, "Textvorlage");
        EXPECT_EQ(changed->body, "");
    }
    EXPECT_EQ(history().back().label, "Vor Textvorlage bearbeiten: Textvorlage");
    // A name with a word of another area is still filed under the templates.
    ASSERT_EQ(post(path, form({{"name", "Katalog Logo Text"}, {"body", "x"}}))->status, 303);
    ASSERT_EQ(post(path, form({{"name", "Katalog Logo Text"}, {"body", "y"}}))->status, 303);
    EXPECT_EQ(history().back().snapshot.value("history_area", ""), "text_templates");

    const std::string foreign_path = "/settings/pdf/templates/" + std::to_string(other_id);
    auto foreign = post(foreign_path, form({{"name", "x"}, {"body", "y"}}));
    EXPECT_EQ(foreign->status, 404);
    EXPECT_NE(foreign->body.find("Textvorlage nicht gefunden"), std::string::npos);
    const std::size_t entries = history().size();
    EXPECT_EQ(post(foreign_path + "/delete", form({}))->status, 303);
    EXPECT_EQ(history().size(), entries);
    EXPECT_EQ(post(path, form({{"name", "x"}}))->status, 400);  // body required

    // Linked as the quote template (other types leave the link), then removed.
    const std::string id = std::to_string(first.id);
    ASSERT_EQ(post("/settings/pdf", form({{"document_type", "quote"}, {"quote_template_id", id}}))
                  ->status,
              303);
    EXPECT_EQ(stored().quote_template_id, first.id);
    ASSERT_EQ(
        post("/settings/pdf", form({{"document_type", "invoice"}, {"quote_template_id", "0"}}))
            ->status,
        303);
    EXPECT_EQ(stored().quote_template_id, first.id);
    ASSERT_EQ(post(path + "/delete", form({}))->status, 303);
    EXPECT_FALSE(stored().quote_template_id);
    EXPECT_EQ(history().back().label, "Vor Textvorlage entfernen: Katalog Logo Text");
    // A deactivated template can be changed and removed again, and is not linked again.
    EXPECT_EQ(post(path, form({{"name", "Wieder"}, {"body", "z"}}))->status, 303);
    ASSERT_EQ(post("/settings/pdf", form({{"document_type", "quote"}, {"quote_template_id", id}}))
                  ->status,
              303);
    EXPECT_FALSE(stored().quote_template_id);
}

}  // namespace
}  // namespace zelmo::rendering::settings
