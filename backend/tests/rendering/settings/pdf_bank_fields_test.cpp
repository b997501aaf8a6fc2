// Tests of the bank fields of the PDF settings: creditor address, QR references, IBAN, country.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core/records/document_options.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/rendering/qr_bill/address.h"
#include "rendering/pdf/pdf_tools.h"
#include "rendering/settings/pdf_settings_fixture.h"
#include "support/backend_server.h"

namespace zelmo::rendering::settings {
namespace {

using namespace pdf_settings_fixture;

// The stored creditor address as the page shows it, in the fields the bill reads.
TEST_F(PdfSettingsPage, BankFieldsShowTheParsedAddress) {
    ASSERT_EQ(client.Get("/settings/pdf")->status, 200);  // creates the settings
    struct Case {
        const char* name;
        // Laid over the base options set in the loop below, key by key, so a case names only what
        // differs from that base.
        Json options;
        const char *street, *postal_code, *city, *country;
        const char* problem;  // "" when the bill is possible
    };
    // Lines before the postal code stay together in the street field, as "Werkstrasse 5\nPostfach"
    // shows. A country line may be a code or a name, and without one the page shows CH. With no
    // postal code at all, "Postfach" stands as the street, and the two empty fields go with the
    // problem text.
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
    // All cases write to the same settings record, so an option that a case sets and the next
    // leaves out is carried over. Only the last case sets bank_creditor_country; a case added
    // after it would have to set that key itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Writes through the record store, not the form, because the form refuses some of
            // these values, such as the reference of zeros or "Zürich" as country. The block ends
            // the session before the page is requested, and the commit inside it makes the new
            // options visible to that request.
            auto session = server.db();
            // front() needs a stored record, which the first request of the test has made.
            core::PdfSettings settings = core::find_records<core::PdfSettings>(session).front();
            Json options = core::merged_document_options(settings.document_options);
            // A QR-IBAN and an empty reference are the base of every case. They are set before the
            // loop over c.options so that a case can still replace them, as the one with the zeros
            // does.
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
        // Looks for the field as raw HTML, with its attributes in exactly this order. The closing
        // tag or quote is part of the search, so a longer value fails and an empty one must really
        // be empty. The expected value is not escaped, so it must hold no character that the page
        // writes as an entity.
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
        // The town and postal code have a field each, so the joined field must not be offered
        // beside them.
        EXPECT_EQ(page->body.find("name=\"bank_creditor_postal_city\""), std::string::npos);
        // An empty problem demands that the marker is missing from the whole page; otherwise the
        // text must follow the fixed German lead-in directly.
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
    // Starts from the default layout and replaces only the qr_info block, so the rest of the
    // layout posted later is complete.
    Json layout = core::default_document_options()["pdf_layout"];
    layout["qr_info"] = {{"x", 130}, {"y", 195}, {"width", 80}, {"height", 80}};
    options["document_profiles"]["invoice"]["pdf_layout"] = layout;
    settings.document_options = options;
    core::save_record(session, settings);
    // Has to come before the request below, which reads the layout back from the page.
    session.commit();
    auto page = client.Get("/settings/pdf?document_type=invoice");
    const std::string marker = "name=\"pdf_layout_json\" id=\"pdf_layout_json\" value=\"";
    const std::size_t at = page->body.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The JSON sits in an attribute with its own quotes written as &quot;, so the first plain
    // quote after the marker is the end of the value.
    std::string posted_layout = page->body.substr(at + marker.size());
    posted_layout = posted_layout.substr(0, posted_layout.find('"'));
    // Turns the attribute text back into JSON, as a browser would before sending it. Six is the
    // length of &quot;, and since the replacement does not contain the entity, the loop ends.
    for (std::string::size_type p; (p = posted_layout.find("&quot;")) != std::string::npos;)
        posted_layout.replace(p, 6, "\"");
    // The street goes in alone, with postal code, town and country in fields of their own,
    // although the stored address is still one block of three lines. A 303 redirect is the answer
    // to a save that went through.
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
    // The address option now holds just the street: had the save kept the old block, "3011 Bern"
    // would still be in it.
    EXPECT_EQ(saved["bank_creditor_address"], "Bahnhofstrasse 123");
    EXPECT_EQ(saved["bank_creditor_postal_code"], "3011");
    EXPECT_EQ(saved["bank_creditor_city"], "Bern");
    // The layout was stored with the integer 130 and may come back as a floating-point number;
    // nlohmann::json compares numbers by value, so both forms pass.
    EXPECT_EQ(saved["document_profiles"]["invoice"]["pdf_layout"]["qr_info"]["x"], 130.0);
    EXPECT_EQ(saved["document_profiles"]["invoice"]["pdf_layout"]["qr_info"]["width"], 80.0);
}

// The page's fields as a browser sends them back: the value of an input or the
// text of a textarea, unescaped.
std::string shown_value(const std::string& body, const std::string& key) {
    std::string value;
    const std::string area = "name=\"" + key + "\" rows=\"3\" maxlength=\"20000\">";
    const std::string input = "name=\"" + key + "\" value=\"";
    // The textarea is tried first and the input second, because the creditor address is shown with
    // several lines and the other fields with one. Both patterns depend on the page's exact
    // attribute order.
    if (const std::size_t at = body.find(area); at != std::string::npos) {
        const std::size_t start = at + area.size();
        value = body.substr(start, body.find("</textarea>", start) - start);
    } else if (const std::size_t at = body.find(input); at != std::string::npos) {
        const std::size_t start = at + input.size();
        // A quote within the value is escaped on the page, so the next plain one closes the
        // attribute.
        value = body.substr(start, body.find('"', start) - start);
    } else {
        // ADD_FAILURE marks the test as failed but lets it run on, which a function returning a
        // value needs: the ASSERT macros return without one. The caller then gets an empty string.
        ADD_FAILURE() << "no field " << key;
    }
    // &amp; has to come last. The page text "&amp;lt;" stands for the typed "&lt;"; decoding &amp;
    // first would make "&lt;" of it and the later step would wrongly turn that into "<".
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
        // Each replacement is shorter than its entity, so the text shrinks with every round and
        // the loop ends.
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
    // The place can outweigh what is written as country: 8238 Büsingen gives DE with no country
    // line, CH-6911 Campione gives IT despite its prefix, and "1700 Fribourg, FR" gives CH, not
    // France. A c/o line joins the name after a comma, while a "z. Hd." line reaches no field and
    // must show up in the notice.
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
    // Runs the bill's own address reading on the settings as stored at the moment of the call, so
    // it can be repeated after every save. The order of the six values must match Case::fields,
    // which lets one comparison cover them all.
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
            // The saves of the case before have filled these separate fields. They are emptied so
            // that the address block alone decides the creditor; otherwise the previous town or
            // country would mix into this case.
            for (const char* key : {"bank_creditor_postal_code", "bank_creditor_city",
                                    "bank_creditor_postal_city", "bank_creditor_country"})
                options[key] = "";
            settings.document_options = options;
            core::save_record(session, settings);
            session.commit();
        }
        // The reading before any save is the baseline; a failure here lies in the parsing of the
        // block, one further down in showing or saving it.
        EXPECT_EQ(creditor(), c.fields);
        // The first save starts from the single block and stores separate fields; the second
        // starts from those fields. Only the second round shows whether the split form is read
        // back unchanged, for example without adding the c/o line to the name twice.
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
                // Checked in both rounds: in the second, the notice can appear only if the first
                // save kept the line that the bill leaves out.
                EXPECT_NE(page->body.find(c.notice), std::string::npos);
            }
            Fields posted = {{"document_type", "invoice"},
                             {"bank_iban", "CH44 3199 9123 0008 8901 2"}};
            // These five are sent back exactly as the page showed them, so whatever the page lost
            // would be lost in the store too and change the creditor below.
            for (const char* key :
                 {"bank_creditor_name", "bank_creditor_address", "bank_creditor_postal_code",
                  "bank_creditor_city", "bank_creditor_country"})
                posted.emplace_back(key, shown_value(page->body, key));
            ASSERT_EQ(post("/settings/pdf", form(posted))->status, 303);
            EXPECT_EQ(creditor(), c.fields);
        }
    }
}

// The country option "CH" beside a Swiss postal code of a place abroad or of
// Liechtenstein: the page shows it as given and saving the page keeps it; the bill
// codes the place's country, and the page's notice says so.
TEST_F(PdfSettingsPage, AnExplicitCountryIsKeptBesideAPlaceAbroad) {
    struct Case {
        const char *postal_code, *city, *notice;
    };
    const Case cases[] = {
        {"8238", "Büsingen am Hochrhein", "als Land «DE» statt «CH»"},
        {"6911", "Campione d'Italia", "als Land «IT» statt «CH»"},
        {"9490", "Vaduz", "als Land «LI» statt «CH»"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.city);
        // The country must stay the last entry, since the loop replaces it through posted.back().
        Fields posted = {{"document_type", "invoice"},
                         {"bank_iban", "CH44 3199 9123 0008 8901 2"},
                         {"bank_creditor_name", "Muster AG"},
                         {"bank_creditor_address", "Dorfstrasse 1"},
                         {"bank_creditor_postal_code", c.postal_code},
                         {"bank_creditor_city", c.city},
                         {"bank_creditor_country", "CH"}};
        for (int save = 1; save <= 2; ++save) {
            ASSERT_EQ(post("/settings/pdf", form(posted))->status, 303);
            const Json options =
                core::document_options_for_type(stored().document_options, "invoice");
            // The stored option stays CH although the bill uses another country; the place's code
            // appears only in the notice.
            EXPECT_EQ(options["bank_creditor_country"], "CH");
            auto page = client.Get("/settings/pdf?document_type=invoice");
            ASSERT_EQ(page->status, 200);
            EXPECT_EQ(shown_value(page->body, "bank_creditor_country"), "CH");
            EXPECT_NE(page->body.find(c.notice), std::string::npos);
            // The second save sends what the page showed, so a page that put the place's country
            // in the field would have it stored in that round.
            posted.back().second = shown_value(page->body, "bank_creditor_country");
        }
    }
}

// A creditor postal code of signs alone is refused, and nothing is stored.
TEST_F(PdfSettingsPage, ACreditorPostalCodeWithoutLetterOrDigitIsRefused) {
    // Stores a valid code first, so that the checks below can tell a kept value from one that was
    // never there.
    ASSERT_EQ(post("/settings/pdf", form({{"document_type", "invoice"},
                                          {"bank_creditor_postal_code", "8001"},
                                          {"bank_creditor_city", "Zürich"}}))
                  ->status,
              303);
    for (const char* code : {",,,,", " - ", "."}) {
        SCOPED_TRACE(code);
        const std::size_t entries = history().size();
        // The new provider name is valid by itself. It is sent along to show that one bad field
        // stops the whole form, not just its own value.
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
        // A refused save must not add an entry to the history either.
        EXPECT_EQ(history().size(), entries);
    }
}

// The form checks a reference before it stores anything. The accepted 21 00000 00003 13947 14300
// 09017 and the refused one ending in 8 differ only in the check digit; the short one has 25
// digits where 27 are required. An empty reference is allowed, since the field is optional.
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
            // The reference is kept as typed, with the spaces between its groups.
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
    // The five digits after the check digits decide the kind of IBAN: 31999 in CH44 3199 9 lies in
    // the QR-IBAN range of 30000 to 31999, 00762 in CH93 0076 2 does not. The warning needs both a
    // plain IBAN and a reference, so leaving out either one keeps the page quiet.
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
            // A complete address keeps creditor problems off the page, so the check for
            // "qr-bill-problem" below is not disturbed by a missing postal code or town.
            options["bank_creditor_address"] = "Bahnhofstrasse 1\n8001 Zürich";
            settings.document_options = options;
            core::save_record(session, settings);
            session.commit();
        }
        auto page = client.Get("/settings/pdf?document_type=invoice");
        ASSERT_EQ(page->status, 200);
        // The unused reference has an element of its own and does not count as a reason against
        // the bill, so this marker is absent even in the warned case.
        EXPECT_EQ(page->body.find("qr-bill-problem"), std::string::npos);
        const bool warned = page->body.find("id=\"qr-reference-problem\"") != std::string::npos;
        // Compares both ways: a missing warning fails as well as a needless one.
        EXPECT_EQ(warned, c.warned);
        if (c.warned) {
            EXPECT_NE(page->body.find("eine QR-Referenz gilt nur mit einer QR-IBAN"),
                      std::string::npos);
        }
    }
}

// Country names and small letters are turned into the two-letter code before storing, so "Schweiz"
// becomes CH and "li" becomes LI. Two letters alone are not enough: XX is refused because it is no
// country's code. An empty country is accepted and stays empty.
TEST_F(PdfSettingsPage, TheCreditorsCountryIsAnIsoCode) {
    // The second value is the code expected in the store; nullptr means that the form must refuse
    // the first.
    const std::pair<const char*, const char*> cases[] = {
        {"Zürich", nullptr}, {"Atlantis", nullptr}, {"XX", nullptr}, {"C", nullptr},
        {"Schweiz", "CH"},   {"li", "LI"},          {"DE", "DE"},    {"", ""},
        {"Türkei", "TR"},
    };
    for (const auto& [posted, stored_as] : cases) {
        SCOPED_TRACE(posted);
        const std::size_t entries = history().size();
        auto res = post("/settings/pdf", form({{"document_type", "invoice"},
                                               {"provider_name", std::string("Neu ") + posted},
                                               {"bank_creditor_country", posted}}));
        const Json options = core::merged_document_options(stored().document_options);
        // Tested before stored_as is compared with anything, because a null pointer cannot be
        // compared as text.
        if (stored_as == nullptr) {
            ASSERT_EQ(res->status, 400);
            EXPECT_NE(
                res->body.find("Land muss ein ISO-Ländercode aus zwei Buchstaben sein (z. B. CH)."),
                std::string::npos);
            // Neither the name sent along nor a history entry may remain from a refused country.
            EXPECT_NE(options["provider_name"], std::string("Neu ") + posted);
            EXPECT_EQ(history().size(), entries);
        } else {
            ASSERT_EQ(res->status, 303);
            EXPECT_EQ(options["bank_creditor_country"], stored_as);
        }
    }
}

}  // namespace
}  // namespace zelmo::rendering::settings
