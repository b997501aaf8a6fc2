/*
 * Sends HTTP requests for the setup and dashboard pages to a backend server made fresh in every
 * test, then compares the answer with what was stored. A request body is built as multipart items
 * or, where single bytes matter, as a percent-encoded string. The outcome is read back beside the
 * HTTP path: database rows through a session of their own, the completion mark from
 * config/settings.json in the data folder. Tests that send several requests to one server build on
 * the state left by the earlier ones, so the order of their posts matters. Refusals are checked
 * twice over, by status and message and by the stored state staying as it was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

using json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// An empty filename and content type make each item a plain text field. Fields is a list of pairs,
// so the posted order is kept and a name given twice is sent twice.
httplib::MultipartFormDataItems form(const Fields& fields) {
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
    return items;
}

// The part is declared as application/octet-stream whatever the bytes are, so the image/png and
// image/jpeg the logo test expects cannot come from the upload's declared type.
httplib::MultipartFormDataItems with_logo(Fields fields, std::string bytes, std::string filename) {
    auto items = form(fields);
    items.push_back(
        {"logo_file", std::move(bytes), std::move(filename), "application/octet-stream"});
    return items;
}

// Just the eight signature bytes are real PNG; the rest is filler up to the wanted size. The size
// has to be at least 8, since resize would otherwise cut the signature.
std::string png_of_size(std::size_t size) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size, 'x');
    return bytes;
}

// Reads through a new session, so it sees what the requests committed and holds no session open
// between two calls.
std::vector<User> users(BackendServer& server) {
    DbSession session = server.db();
    return find_records<User>(session);
}

// Also asserts that there is exactly one settings row, so each call guards against a second one.
// With no row it reports the failure and returns a default object, because front() on an empty
// vector is undefined and ASSERT cannot be used in a function that returns a value.
PdfSettings stored_pdf_settings(BackendServer& server) {
    DbSession session = server.db();
    auto all = find_records<PdfSettings>(session);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? PdfSettings{} : all.front();
}

// Reads the file anew on each call, so a test sees the effect of its latest request. A missing or
// malformed file makes parse throw, which GoogleTest reports as a failed test.
json stored_config(BackendServer& server) {
    std::ifstream in(server.data_dir() / "config" / "settings.json");
    return json::parse(in);
}

// Joins value and label in one string, so a match proves that this number stands beside this
// label. The quote and bracket before the number keep a 7 from matching inside 17.
std::string count_html(int value, const std::string& label) {
    return "<span class=\"stat__value\">" + std::to_string(value) +
           "</span><span class=\"stat__label\">" + label;
}

// Follows a new installation in order: the dashboard redirects to the setup, the setup is posted,
// and the same dashboard address then answers with the page.
TEST(FirstRunSetup, DashboardLeadsThroughTheSetupAndStoresTheCompany) {
    BackendServer server;
    auto client = server.same_origin_client();

    auto first = client.Get("/dashboard");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 303);
    EXPECT_EQ(first->get_header_value("Location"), "/setup");

    auto page = client.Get("/setup");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("name=\"company_name\""), std::string::npos);
    EXPECT_NE(page->body.find(server.data_dir().string()), std::string::npos);

    // The blanks around the company name have to be gone in the stored value. No country is
    // posted, so the expected address shows its default.
    auto saved =
        client.Post("/setup", form({{"company_name", "  Muster Holzbau AG  "},
                                    {"street", "Werkstrasse 5"},
                                    {"postal_code", "8000"},
                                    {"city", "Zürich"},
                                    {"phone", "044 123 45 67"},
                                    {"email", "info@muster.ch"},
                                    {"website", "www.muster.ch"},
                                    {"uid", "CHE-123.456.789 MWST"},
                                    {"tax_mode", "vat_registered"},
                                    {"tax_rate", "7.7"},
                                    {"default_valid_days", "60"},
                                    {"payment_terms", "10 Tage 2% Skonto, 30 Tage netto"}}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 303);
    EXPECT_EQ(saved->get_header_value("Location"), "/dashboard");

    auto pdf = stored_pdf_settings(server);
    const json& options = pdf.document_options;
    EXPECT_EQ(options["provider_name"], "Muster Holzbau AG");
    // The address is put together from single fields, one line each: the street, then postal code
    // and city joined by a blank, then the country.
    EXPECT_EQ(options["provider_address"], "Werkstrasse 5\n8000 Zürich\nCH");
    // The one company name and address posted also fill the creditor fields of the bank details;
    // the form sends nothing separate for them.
    EXPECT_EQ(options["bank_creditor_name"], "Muster Holzbau AG");
    EXPECT_EQ(options["bank_creditor_address"], "Werkstrasse 5\n8000 Zürich\nCH");
    EXPECT_EQ(options["provider_phone"], "044 123 45 67");
    EXPECT_EQ(options["provider_email"], "info@muster.ch");
    EXPECT_EQ(options["provider_website"], "www.muster.ch");
    EXPECT_EQ(options["provider_uid"], "CHE-123.456.789 MWST");
    EXPECT_EQ(options["tax_mode"], "vat_registered");
    // The text "7.7" has to be stored as a JSON number; a stored string would not compare equal to
    // 7.7. The same holds for the 60 days.
    EXPECT_EQ(options["tax_rate"], 7.7);
    EXPECT_EQ(options["default_valid_days"], 60);
    EXPECT_EQ(options["payment_terms"], "10 Tage 2% Skonto, 30 Tage netto");
    // The rest of the defaults stays, the layout sizes too.
    EXPECT_EQ(options["bank_creditor_country"], "CH");
    EXPECT_TRUE(options.contains("pdf_layout"));
    EXPECT_EQ(pdf.title_size, 22.0);
    EXPECT_TRUE(pdf.logo_data.empty());

    auto config = stored_config(server);
    EXPECT_EQ(config["setup_completed"], true);
    // The time must carry the UTC offset written as +00:00, with either no fraction or exactly six
    // digits: 2026-01-31T08:15:00+00:00 matches, the same time ending in Z does not.
    EXPECT_TRUE(std::regex_match(config["setup_completed_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
        << config["setup_completed_at"];

    // The request that was redirected at the start now gets the page, with every count at zero
    // because no business records exist yet.
    auto dashboard = client.Get("/dashboard");
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->status, 200);
    EXPECT_NE(dashboard->body.find("<h1>Übersicht</h1>"), std::string::npos);
    for (const char* label : {"Parameter", "Kunden", "Offerten", "Aufträge", "Rechnungen"}) {
        EXPECT_NE(dashboard->body.find(count_html(0, label)), std::string::npos) << label;
    }

    // The setup page shows what was stored, split back into its fields.
    auto again = client.Get("/setup");
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find("value=\"Werkstrasse 5\""), std::string::npos);
    EXPECT_NE(again->body.find("value=\"8000\""), std::string::npos);
    EXPECT_NE(again->body.find("value=\"Zürich\""), std::string::npos);
}

// One posted form and the one option it should lead to. The expected value is JSON so that a row
// can hold text or a number; numbers compare by value there, so 45 would also equal a stored 45.0.
struct FieldCase {
    const char* name;
    Fields fields;  // company_name is added
    const char* key;
    json expected;
};

// All cases post to one server in turn, so each also shows that nothing of the case before shines
// through: the first stores "8000 Zürich", and the second, posting no address at all, must give
// just "CH".
TEST(FirstRunSetup, FieldsAreTrimmedCutLimitedAndDefaulted) {
    const std::string long_name(300, 'A');
    // Missing and empty are not the same for every field. Payment terms that are not posted become
    // "30 Tage netto", while posted blanks are stored as empty text; an empty country drops its
    // address line, a missing one gives CH. The tax rate falls back to 8.1 either way.
    // Out-of-range numbers are moved to the nearest limit instead of refused: 150 becomes 100, -5
    // becomes 0, 5000 days become 3650.
    const std::vector<FieldCase> cases = {
        {"postal code and city only",
         {{"postal_code", "8000"}, {"city", "Zürich"}, {"country", ""}},
         "provider_address",
         "8000 Zürich"},
        {"country left at its default", {}, "provider_address", "CH"},
        {"city without postal code",
         {{"city", " Bern "}, {"country", ""}},
         "provider_address",
         "Bern"},
        {"tax rate above 100", {{"tax_rate", "150"}}, "tax_rate", 100.0},
        {"tax rate below 0", {{"tax_rate", "-5"}}, "tax_rate", 0.0},
        {"tax rate with comma", {{"tax_rate", "7,7"}}, "tax_rate", 7.7},
        {"tax rate with blanks", {{"tax_rate", " 2.6 "}}, "tax_rate", 2.6},
        {"tax rate empty", {{"tax_rate", ""}}, "tax_rate", 8.1},
        {"tax rate not posted", {}, "tax_rate", 8.1},
        {"valid days cut toward zero", {{"default_valid_days", "45.9"}}, "default_valid_days", 45},
        {"valid days above 3650", {{"default_valid_days", "5000"}}, "default_valid_days", 3650},
        {"valid days negative", {{"default_valid_days", "-3"}}, "default_valid_days", 0},
        {"valid days as typed", {{"default_valid_days", "1'000"}}, "default_valid_days", 1000},
        {"valid days empty", {{"default_valid_days", ""}}, "default_valid_days", 30},
        {"vat exempt", {{"tax_mode", "vat_exempt"}}, "tax_mode", "not_vat"},
        {"not vat", {{"tax_mode", "not_vat"}}, "tax_mode", "not_vat"},
        {"unknown tax mode", {{"tax_mode", "irgendwas"}}, "tax_mode", "vat_registered"},
        {"payment terms default", {}, "payment_terms", "30 Tage netto"},
        {"payment terms posted empty", {{"payment_terms", "   "}}, "payment_terms", ""},
        {"long company name",
         {{"company_name", long_name}},
         "provider_name",
         std::string(240, 'A')},
        {"long phone", {{"phone", std::string(100, '1')}}, "provider_phone", std::string(80, '1')},
        {"characters, not bytes",
         {{"city", std::string(130, 'a') + "ü"}, {"country", ""}},
         "provider_address",
         std::string(120, 'a')},
    };
    BackendServer server;
    auto client = server.same_origin_client();
    for (const auto& c : cases) {
        Fields fields = c.fields;
        // A post without a company name is refused, so cases about other fields get one here. The
        // long-name case brings its own and must not have the field sent twice.
        if (std::none_of(fields.begin(), fields.end(),
                         [](const auto& f) { return f.first == "company_name"; })) {
            fields.emplace_back("company_name", "Muster AG");
        }
        auto res = client.Post("/setup", form(fields));
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, 303) << c.name << ": " << res->body;
        // Reading through the helper also checks after every post that the settings row was
        // updated and not added a second time.
        EXPECT_EQ(stored_pdf_settings(server).document_options[c.key], c.expected) << c.name;
    }
}

// A name that is absent and one made of blanks are refused alike, which means the check applies to
// the trimmed text. The street is sent along to show that valid fields of a refused form are not
// stored either.
TEST(FirstRunSetup, MissingCompanyNameStoresNothing) {
    BackendServer server;
    auto client = server.same_origin_client();
    for (const Fields& fields :
         {Fields{{"street", "Weg 1"}}, Fields{{"company_name", "   "}, {"street", "Weg 1"}}}) {
        auto res = client.Post("/setup", form(fields));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, "Der Firmenname fehlt.");
    }
    // The file itself has to exist already, or reading it would throw; what must be missing is the
    // completion key.
    EXPECT_FALSE(stored_config(server).contains("setup_completed"));
    DbSession session = server.db();
    // Not even an empty settings row may be left by the refused posts. The redirect of the
    // dashboard below confirms that the setup still counts as open.
    EXPECT_TRUE(find_records<PdfSettings>(session).empty());
    auto dashboard = client.Get("/dashboard");
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->status, 303);
}

// Unlike a number outside its range, text that is no finite number is refused with the message of
// its own field.
TEST(FirstRunSetup, ANumberThatDoesNotReadIsRefusedAndNothingStored) {
    BackendServer server;
    auto client = server.same_origin_client();
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"tax_rate", "Der MWST-Satz ist keine Zahl."},
        {"default_valid_days", "Die Gültigkeit in Tagen ist keine Zahl."}};
    for (const auto& [field, message] : fields) {
        // "nan" and "1e400" are the subtle ones: common number parsers accept the first, and the
        // second overflows a double to infinity, which a mere range limit would turn into 100 or
        // 3650. "1,2,3" stands against the accepted "7,7", where a single comma is the decimal
        // sign.
        for (const char* typed : {"nan", "abc", "7.7 %", "1,2,3", "1e400"}) {
            auto res = client.Post("/setup", form({{"company_name", "Muster AG"}, {field, typed}}));
            ASSERT_TRUE(res) << field << " " << typed;
            EXPECT_EQ(res->status, 400) << field << " " << typed;
            EXPECT_EQ(res->body, message) << field << " " << typed;
        }
    }
    EXPECT_FALSE(stored_config(server).contains("setup_completed"));
    // The settings row a first visit makes holds none of the posted values.
    DbSession session = server.db();
    // The loop also passes when there is no row at all. Asking for provider_name with a default
    // covers a row that lacks the key.
    for (const auto& pdf : find_records<PdfSettings>(session)) {
        EXPECT_NE(pdf.document_options.value("provider_name", json("")), "Muster AG");
    }
}

// The first upload sets a known logo and company; the refused uploads after it are then measured
// by whether both are still there.
TEST(FirstRunSetup, LogoLimitsAndTypes) {
    BackendServer server;
    auto client = server.same_origin_client();
    const Fields company = {{"company_name", "Muster AG"}};

    // Exactly 2,000,000 bytes are still accepted, and the refused list below starts one byte
    // higher. The file name mixes both path separators, and just the part after the last one,
    // logo.png, may be stored.
    auto exact = client.Post(
        "/setup", with_logo(company, png_of_size(2'000'000), "C:\\Bilder\\firma/logo.png"));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->status, 303) << exact->body;
    auto pdf = stored_pdf_settings(server);
    EXPECT_EQ(pdf.logo_filename, "logo.png");
    EXPECT_EQ(pdf.logo_mime, "image/png");
    // Compares all two million bytes, so a logo cut short or altered on its way into the database
    // would show.
    EXPECT_EQ(pdf.logo_data, png_of_size(2'000'000));

    struct Refused {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The last row is an empty file that has a name: it counts as an upload of the wrong type. An
    // empty part without a name, posted at the end of the test, means that no file was chosen.
    const std::vector<Refused> refused = {
        {"one byte too many", png_of_size(2'000'001), "Logo ist zu gross."},
        {"far too large", png_of_size(5'000'000), "Logo ist zu gross."},
        {"gif", "GIF89a\x01\x00\x01\x00", "Logo muss eine PNG- oder JPEG-Datei sein."},
        {"empty file with a name", "", "Logo muss eine PNG- oder JPEG-Datei sein."},
    };
    // Each refused form carries a different company name. If the text fields were saved before the
    // logo was checked, provider_name would read "Andere AG" afterwards.
    for (const auto& r : refused) {
        auto res =
            client.Post("/setup", with_logo({{"company_name", "Andere AG"}}, r.bytes, "neu.png"));
        ASSERT_TRUE(res) << r.name;
        EXPECT_EQ(res->status, 400) << r.name;
        EXPECT_EQ(res->body, r.message) << r.name;
        auto kept = stored_pdf_settings(server);
        EXPECT_EQ(kept.logo_filename, "logo.png") << r.name;
        EXPECT_EQ(kept.document_options["provider_name"], "Muster AG") << r.name;
    }

    // A JPEG replaces the logo; an empty file field keeps it.
    auto jpeg = client.Post("/setup", with_logo(company, "\xFF\xD8\xFF\xE0 jpeg", "foto.jpg"));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->status, 303);
    EXPECT_EQ(stored_pdf_settings(server).logo_mime, "image/jpeg");
    // Browsers send a file field with nothing chosen as a part with an empty name and no bytes.
    // Saving the form again without picking a file must therefore leave foto.jpg in place.
    auto empty = client.Post("/setup", with_logo(company, "", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 303);
    EXPECT_EQ(stored_pdf_settings(server).logo_filename, "foto.jpg");
}

// The setup has to merge its fields into the stored options. Replacing the whole object would lose
// the bank account and the document profiles, which the setup post does not send.
TEST(FirstRunSetup, OtherOptionsAndProfilesStay) {
    BackendServer server;
    auto client = server.same_origin_client();
    // Needed before the block below: the first visit creates the settings row, and front() on an
    // empty result would be undefined.
    ASSERT_EQ(client.Get("/setup")->status, 200);
    {
        // The block ends the session before the post, and the commit makes the edited options
        // visible to the server's own session.
        DbSession session = server.db();
        auto pdf = find_records<PdfSettings>(session).front();
        pdf.document_options["bank_iban"] = "CH93 0076 2011 6238 5295 7";
        pdf.document_options["document_profiles"] = {{"invoice", {{"title_size", 18}}}};
        save_record(session, pdf);
        session.commit();
    }
    ASSERT_EQ(client.Post("/setup", form({{"company_name", "Muster AG"}}))->status, 303);
    const json options = stored_pdf_settings(server).document_options;
    EXPECT_EQ(options["bank_iban"], "CH93 0076 2011 6238 5295 7");
    EXPECT_EQ(options["document_profiles"], json({{"invoice", {{"title_size", 18}}}}));
    EXPECT_EQ(options["provider_name"], "Muster AG");
}

// Twelve simultaneous first requests all find a database without a user; the test demands that
// they still end with one user and one settings row.
TEST(LocalUser, CreatedOnceEvenWhenFirstRequestsRace) {
    BackendServer server;
    constexpr int REQUESTS = 12;
    // Sized before the threads start, so each thread writes to its own element and no lock is
    // needed. A request without an answer is recorded as -1, which matches neither expected
    // status.
    std::vector<int> statuses(REQUESTS, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < REQUESTS; ++i) {
        threads.emplace_back([&, i] {
            auto res = server.client().Get(i % 2 == 0 ? "/dashboard" : "/setup");
            statuses[i] = res ? res->status : -1;
        });
    }
    for (auto& t : threads) t.join();
    // Even numbers asked for the dashboard and are redirected to the setup, odd ones asked for the
    // setup page itself. The results are read after every thread was joined.
    for (int i = 0; i < REQUESTS; ++i) EXPECT_EQ(statuses[i], i % 2 == 0 ? 303 : 200) << i;

    auto all = users(server);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].username, "desktop");
    EXPECT_EQ(all[0].role, "admin");
    EXPECT_EQ(all[0].auth_provider, "desktop");
    EXPECT_EQ(all[0].full_name, "Lokaler Benutzer");
    EXPECT_EQ(all[0].email, "");
    EXPECT_TRUE(all[0].is_active);
    DbSession session = server.db();
    EXPECT_EQ(find_records<PdfSettings>(session).size(), 1u);

    // A later request has to find the existing user again instead of creating another.
    ASSERT_EQ(server.client().Get("/dashboard")->status, 303);
    EXPECT_EQ(users(server).size(), 1u);
}

// A name of 100 characters is shortened to 80 and the user still created; the length alone does
// not make the request fail.
TEST(LocalUser, NameComesFromTheSettingCutTo80Characters) {
    BackendServer server(
        {{"ZELMO_MODE", "desktop"}, {"ZELMO_DESKTOP_USER", std::string(100, 'm')}});
    ASSERT_EQ(server.client().Get("/dashboard")->status, 303);
    auto all = users(server);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].username, std::string(80, 'm'));
}

TEST(FirstRunSetup, InvalidUtf8IsRefusedAndStoresNothing) {
    BackendServer server;
    auto client = server.same_origin_client();
    // Five different kinds of broken UTF-8: a byte that never occurs, a lead byte without its
    // continuation, an encoded surrogate (U+D800), an overlong form of the slash, and a five-byte
    // sequence.
    const char* const broken[] = {"%FF", "%C3%28", "%ED%A0%80", "%C0%AF", "%F8%88%80%80%80"};
    for (const char* bytes : broken) {
        SCOPED_TRACE(bytes);
        // The bytes are put in turn into the required name, into another field's value and into a
        // field name, so checking just the known values would not be enough.
        const std::vector<std::string> bodies = {
            std::string("company_name=A") + bytes + "B",
            std::string("company_name=Muster+AG&city=Z") + bytes + "rich",
            std::string("company_name=Muster+AG&ci") + bytes + "ty=Bern",
        };
        for (const auto& body : bodies) {
            // Sent as a ready-made string, because the broken bytes must reach the server
            // percent-encoded; the multipart helper does no such encoding.
            auto res = client.Post("/setup", body, "application/x-www-form-urlencoded");
            ASSERT_TRUE(res) << body;
            EXPECT_EQ(res->status, 400) << body;
            EXPECT_EQ(res->body, "Die Anfrage enthält ungültige Zeichen.") << body;
        }
    }
    // The same bytes as a logo's file name in a multipart form.
    std::string name = "logo";
    name += static_cast<char>(0xFF);
    name += ".png";
    // Company name and image are acceptable by themselves, which leaves the file name as the
    // reason for the refusal.
    auto upload =
        client.Post("/setup", with_logo({{"company_name", "Muster AG"}}, png_of_size(100), name));
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 400);
    EXPECT_EQ(upload->body, "Die Anfrage enthält ungültige Zeichen.");

    DbSession session = server.db();
    // After 16 refused posts, five sequences in three places plus the upload, there is neither a
    // settings row nor a completion mark.
    EXPECT_TRUE(find_records<PdfSettings>(session).empty());
    EXPECT_FALSE(stored_config(server).contains("setup_completed"));
}

// Percent-encoding lets the body carry bytes such as zero that a C string could not hold.
TEST(FirstRunSetup, ControlCharactersAreDroppedButTabsAndLineFeedsStay) {
    BackendServer server;
    auto client = server.same_origin_client();
    auto res = client.Post("/setup",
                           "company_name=A%00B%01C%1BD%7FE&payment_terms=Zeile+1%0D%0AZeile%092%0D"
                           "3%0A&street=%08Weg+1",
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << res->body;
    const auto options = stored_pdf_settings(server).document_options;
    EXPECT_EQ(options["provider_name"], "ABCDE");
    // The input is "Zeile 1", CR LF, "Zeile", tab, "2", a lone CR, "3", LF. Both carriage returns
    // vanish, so CR LF becomes one line feed and the lone CR joins 2 and 3 to "23"; the line feed
    // at the end is trimmed away.
    EXPECT_EQ(options["payment_terms"], "Zeile 1\nZeile\t23");
    EXPECT_EQ(options["provider_address"], "Weg 1\nCH");
}

}  // namespace
}  // namespace zelmo::core::testing
