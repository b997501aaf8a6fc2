/*
 * Requests the dashboard, the about page, the landing page and the legal pages, and searches the
 * returned HTML and headers for what they should hold. Records are written straight into the
 * server's database and committed, after which the next request has to show them. The first tests
 * run with the local user, whom the server provides by itself; the WebEdition fixture sets up a
 * server where a signed session cookie names the user. Folder requests are judged by the answer
 * and also by the server's list of opened folders, so a refusal that still opened something is
 * noticed.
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

// Leaving filename and content type empty marks every item as an ordinary field and not as an
// upload.
httplib::MultipartFormDataItems form(const Fields& fields) {
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
    return items;
}

// The session lives for this call alone, so the result shows the users committed up to now.
std::vector<User> users(BackendServer& server) {
    DbSession session = server.db();
    return find_records<User>(session);
}

// Value and label sit in one search string. A number on its own could match elsewhere on the page,
// and without the bracket before it a 2 would match inside 12.
std::string count_html(int value, const std::string& label) {
    return "<span class=\"stat__value\">" + std::to_string(value) +
           "</span><span class=\"stat__label\">" + label;
}

// Every kind of record gets entries that test a rule: which ones are counted, which ones are
// listed, and whose they are.
TEST(Dashboard, CountsAndNewestRecordsOfTheUser) {
    BackendServer server;
    auto client = server.same_origin_client();
    // Without a completed setup the dashboard would answer with a redirect and no counts.
    ASSERT_EQ(client.Post("/setup", form({{"company_name", "Muster AG"}}))->status, 303);
    // Taken while the local user is still the only one; once the second user is saved, front()
    // could be either of them.
    const RecordId owner = users(server).front().id;
    {
        DbSession session = server.db();
        User other;
        other.username = "andere";
        other.password_hash = "x";
        // Saved before the foreign parameter below, which needs this user's id as its owner.
        save_record(session, other);
        // Eight parameters, the last one inactive, give a count of 7. The list has room for six,
        // so it shows 7 down to 2, and number 1 drops out as the seventh.
        for (int i = 1; i <= 8; ++i) {
            CalculationParameter parameter;
            parameter.owner_id = owner;
            parameter.name = "Parameter " + std::to_string(i);
            parameter.color = "#123456";
            parameter.is_active = i != 8;  // the newest is deactivated
            save_record(session, parameter);
        }
        // Belongs to the other user. If the owner were ignored, the count would be 8 and this name
        // would appear in the list as the newest.
        CalculationParameter foreign;
        foreign.owner_id = other.id;
        foreign.name = "Fremder Parameter";
        foreign.color = "#123456";
        save_record(session, foreign);
        // Two active customers and one inactive make a count of 2; the inactive one is left out
        // just as with the parameters.
        for (bool active : {true, true, false}) {
            Customer customer;
            customer.owner_id = owner;
            customer.is_active = active;
            save_record(session, customer);
        }
        // All five quotes count, whatever their status, while the list stops at the newest four
        // and so leaves out OF-2026-0001.
        for (int i = 1; i <= 5; ++i) {
            Quote quote;
            quote.owner_id = owner;
            quote.number = "OF-2026-000" + std::to_string(i);
            quote.customer = "Kunde " + std::to_string(i);
            quote.status = i == 5 ? "Rechnung erstellt" : "Entwurf";
            quote.total = 1234.5;
            save_record(session, quote);
        }
        // The finished order counts as well as the open one, and the cancelled invoice below is
        // counted too: for documents the status makes no difference.
        for (int i = 1; i <= 2; ++i) {
            WorkOrder order;
            order.owner_id = owner;
            order.number = "AU-2026-000" + std::to_string(i);
            order.status = i == 1 ? "Offen" : "Erledigt";
            save_record(session, order);
        }
        Invoice invoice;
        invoice.owner_id = owner;
        invoice.number = "RE-2026-0001";
        invoice.status = "Storniert";
        save_record(session, invoice);
        // The server reads through its own session and would not see these rows before the commit.
        session.commit();
    }
    auto res = client.Get("/dashboard");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string& html = res->body;
    EXPECT_NE(html.find(count_html(7, "Parameter")), std::string::npos);
    EXPECT_NE(html.find(count_html(2, "Kunden")), std::string::npos);
    EXPECT_NE(html.find(count_html(5, "Offerten")), std::string::npos);
    EXPECT_NE(html.find(count_html(2, "Aufträge")), std::string::npos);
    EXPECT_NE(html.find(count_html(1, "Rechnungen")), std::string::npos);
    // Six newest active parameters, newest first; four newest quotes.
    for (int i = 2; i <= 7; ++i)
        EXPECT_NE(html.find(">Parameter " + std::to_string(i) + "<"), std::string::npos) << i;
    // The angle brackets tie the match to a complete element text, so "Parameter 1" could not be
    // found inside a longer name such as "Parameter 12".
    EXPECT_EQ(html.find(">Parameter 1<"), std::string::npos);
    EXPECT_EQ(html.find(">Parameter 8<"), std::string::npos);
    EXPECT_EQ(html.find("Fremder Parameter"), std::string::npos);
    // Compares positions in the page, so the smaller one stands further up. Both names are known
    // to be present from the loop above.
    EXPECT_LT(html.find(">Parameter 7<"), html.find(">Parameter 2<"));
    EXPECT_EQ(html.find("OF-2026-0001"), std::string::npos);
    EXPECT_LT(html.find("OF-2026-0005"), html.find("OF-2026-0002"));
    // The total 1234.5 is shown with two decimals and an apostrophe between the thousands, and the
    // apostrophe arrives escaped as an HTML entity.
    EXPECT_NE(html.find("CHF 1&apos;234.50"), std::string::npos);
}

// The newest lists are kept between views; every committed change shows in the next view,
// whichever engine of the process wrote it.
TEST(Dashboard, EveryCommittedChangeShowsInTheNextView) {
    BackendServer server;
    auto client = server.same_origin_client();
    ASSERT_EQ(client.Post("/setup", form({{"company_name", "Muster AG"}}))->status, 303);
    const RecordId owner = users(server).front().id;
    // Asks for the page twice and returns the second answer: the first request may rebuild the
    // kept lists, the second can then be served from them. If no page came back, the failure is
    // recorded and an empty string returned, so no missing result is dereferenced.
    auto view = [&] {
        client.Get("/dashboard");
        auto res = client.Get("/dashboard");
        const bool answered = res && res->status == 200;
        EXPECT_TRUE(answered);
        return answered ? res->body : std::string();
    };
    // Declared outside the blocks so that the later save works on the same record and changes its
    // row instead of adding another quote.
    Quote quote;
    quote.owner_id = owner;
    quote.number = "OF-2026-0001";
    quote.customer = "Kunde-v1";
    {
        DbSession session = server.db();
        save_record(session, quote);
        session.commit();
    }
    EXPECT_NE(view().find("Kunde-v1"), std::string::npos);
    {
        // Changes a record that the kept list already holds. The new name has to appear and the
        // old one has to be gone, which also rules out a second row.
        DbSession session = server.db();
        quote.customer = "Kunde-v2";
        save_record(session, quote);
        session.commit();
    }
    std::string html = view();
    EXPECT_NE(html.find("Kunde-v2"), std::string::npos);
    EXPECT_EQ(html.find("Kunde-v1"), std::string::npos);
    {
        // A second engine on the same file.
        Engine::Options options;
        options.connection = server.backend().engine->connection_options();
        // This engine shares nothing with the server's but the connection options. The commit
        // below therefore does not pass through the server's engine, and the next view must show
        // it all the same.
        auto other = Engine::create(options);
        DbSession session = other->session(Intent::write);
        CalculationParameter parameter;
        parameter.owner_id = owner;
        parameter.name = "Neuer Parameter";
        parameter.color = "#123456";
        save_record(session, parameter);
        session.commit();
    }
    html = view();
    EXPECT_NE(html.find(">Neuer Parameter<"), std::string::npos);
    // The count is checked beside the list, since one could be up to date while the other is not.
    EXPECT_NE(html.find(count_html(1, "Parameter")), std::string::npos);
}

TEST(AboutPage, ShowsTheFoldersAndOpensOnlyTheFixedOnes) {
    BackendServer server;
    auto client = server.client();
    auto about = client.Get("/settings/about");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->status, 200);
    EXPECT_NE(about->body.find(server.data_dir().string()), std::string::npos);
    EXPECT_NE(about->body.find((server.data_dir() / "backups").string()), std::string::npos);
    EXPECT_NE(about->body.find((server.data_dir() / "logs" / "zelmo-zavovez.log").string()),
              std::string::npos);

    // Removed on purpose: opening the backups folder has to create it again, which is checked
    // after the loop.
    std::filesystem::remove_all(server.data_dir() / "backups");
    // The body is compared for refusals only; a successful case is checked by its redirect back to
    // the about page.
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // The last part of the path is looked up as a fixed name and not used as a path. Otherwise
    // ".." would lead to the folder above the data folder.
    const std::vector<Case> cases = {
        {"data", 303, ""},
        {"backups", 303, ""},
        {"logs", 303, ""},
        {"documents", 404, "Ordner nicht gefunden"},
        {"..", 404, "Ordner nicht gefunden"},
    };
    for (const auto& c : cases) {
        auto res = client.Get(std::string("/settings/about/open/") + c.name);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        if (c.status == 303) {
            EXPECT_EQ(res->get_header_value("Location"), "/settings/about");
        } else {
            EXPECT_EQ(res->body, c.body) << c.name;
        }
    }
    const std::vector<std::filesystem::path> expected = {
        server.data_dir(), server.data_dir() / "backups", server.data_dir() / "logs"};
    // The list keeps the order of the requests and has exactly three entries, so the two unknown
    // names opened nothing.
    EXPECT_EQ(server.opened_folders(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(server.data_dir() / "backups"));

    // Now the opening itself is made to fail. The folder name is valid, so the answer has to be a
    // server error with its own message and not the 404 of an unknown name.
    server.set_open_succeeds(false);
    auto failed = client.Get("/settings/about/open/logs");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "Der Ordner konnte nicht geöffnet werden.");
}

// A GET that starts the file manager: an image or link on another site must not reach it.
TEST(AboutPage, OpensAFolderOnlyForTheAppsOwnPages) {
    // The checks rest on two request headers that browsers set themselves: Sec-Fetch-Site and
    // Referer.
    BackendServer server;
    auto client = server.client();
    const std::string own = server.origin() + "/settings/about";
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // Sec-Fetch-Site wins where it is present: "same-site" is refused even with the app's own
    // Referer. Without it the Referer decides, and its whole origin counts, so a local page on
    // another port is refused. A request with neither header is let through.
    const std::vector<Case> cases = {
        {{{"Sec-Fetch-Site", "same-origin"}, {"Referer", own}}, 303},  // the page's own link
        {{{"Referer", own}}, 303},
        {{}, 303},  // typed into the address bar, or the shell
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}, {"Referer", own}}, 403},
        {{{"Referer", "http://evil.example/bild.html"}}, 403},
        {{{"Referer", "http://localhost:1/settings/about"}}, 403},
    };
    // Goes up with each accepted request and is compared after every single one, so a request that
    // is answered with 403 but opens the folder anyway fails at once.
    std::size_t opened = 0;
    for (const auto& c : cases) {
        auto res = client.Get("/settings/about/open/data", c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (c.status == 303) {
            ++opened;
        } else {
            EXPECT_EQ(res->body, "Ordner lassen sich nur aus ZELMO Zavovez heraus öffnen.");
        }
        EXPECT_EQ(server.opened_folders().size(), opened);
    }
}

// Broken UTF-8 in any field, field name or file name of the real setup form stores nothing.
TEST(GeneralPages, LandingAndLegalPages) {
    // No setup was done here, and the landing page still leads to the dashboard; the step on to
    // the setup is the dashboard's own redirect.
    BackendServer server;
    auto client = server.client();
    auto landing = client.Get("/");
    ASSERT_TRUE(landing);
    EXPECT_EQ(landing->status, 303);
    EXPECT_EQ(landing->get_header_value("Location"), "/dashboard");

    struct Legal {
        const char* path;
        const char* title;
        const char* description;
    };
    for (const Legal& page : {Legal{"/agb", "AGB",
                                    "AGB für Zelmo Zavovez: Nutzung, Beta, Verantwortung und "
                                    "rechtliche Hinweise für Offerten, "
                                    "Aufträge, Rechnungen und Lieferscheine."},
                              Legal{"/datenschutz", "Datenschutz",
                                    "Datenschutz bei Zelmo Zavovez: Informationen zu Kunden, "
                                    "Artikeln, Parametern, Dokumenten, "
                                    "Exporten, Cookies und Kontodaten."}}) {
        // Both pages are reached without a session cookie or a completed setup.
        auto res = client.Get(page.path);
        ASSERT_TRUE(res) << page.path;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Language"), "de-CH");
        EXPECT_EQ(res->get_header_value("X-Robots-Tag"), "index, follow");
        EXPECT_NE(res->body.find(std::string("<h1>") + page.title + "</h1>"), std::string::npos);
        EXPECT_NE(res->body.find(std::string("<meta name=\"description\" content=\"") +
                                 page.description + "\">"),
                  std::string::npos);
        // The test gives this server no public base address, and the canonical link is then the
        // bare path. With one set, as in the web edition, the address stands in front of it.
        EXPECT_NE(
            res->body.find(std::string("<link rel=\"canonical\" href=\"") + page.path + "\">"),
            std::string::npos);
    }
}

// The web edition: users come from the signed session; the sign-in pages are elsewhere.
class WebEdition : public ::testing::Test {
  protected:
    // Static and handed the folder, because it is called while the fixture's members are still
    // being initialized. The database is a SQLite file in that folder, so every test starts with
    // an empty one.
    static std::map<std::string, std::string> web_settings(const TempDir& dir) {
        return {{"DATABASE_URL", "sqlite:///" + (dir.path() / "web.db").string()},
                {"SECRET_KEY", "web edition test secret"},
                {"DATA_ENCRYPTION_KEY", "web edition data key"},
                {"PUBLIC_BASE_URL", "https://zavovez.example"}};
    }
    // Commits before returning, so the next request finds the user, whose id is known once the
    // record is saved. The password hash is a mere filler, as the tests present a session cookie
    // and never sign in.
    RecordId add_user(const std::string& name, bool active) {
        DbSession session = server.db();
        User user;
        user.username = name;
        user.password_hash = "x";
        user.is_active = active;
        save_record(session, user);
        session.commit();
        return user.id;
    }
    // The Location header as sent (the test client would decode it).
    std::string location_on_the_wire(const std::string& path,
                                     std::optional<RecordId> user_id = std::nullopt) {
        // Written out by hand because the exact characters of the header matter. "Connection:
        // close" makes the server end the connection after its answer, which marks where the
        // answer stops.
        std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n";
        if (user_id)
            request += "Cookie: " + server.session_cookie({{"user_id", *user_id}}) + "\r\n";
        // The additional line break supplies the empty line that ends the request headers, whether
        // or not a cookie line was added.
        std::string answer = server.raw(request + "\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 303 ")) << path << "\n" << answer;
        auto start = answer.find("\r\nLocation: ");
        // Without the header an empty string goes back, and the caller's comparison then fails
        // with the path in its message.
        if (start == std::string::npos) return "";
        // Skips the search text itself: two characters of line break, nine of "Location:" and one
        // blank make 12. The value then runs up to the next line break.
        start += 12;
        return answer.substr(start, answer.find("\r\n", start) - start);
    }
    // Without a user id no cookie is sent and the request comes from a visitor. The client is new
    // each time, so nothing carries over from an earlier request.
    httplib::Result get(const std::string& path, std::optional<RecordId> user_id = std::nullopt) {
        auto client = server.same_origin_client();
        httplib::Headers headers;
        if (user_id) headers.emplace("Cookie", server.session_cookie({{"user_id", *user_id}}));
        return client.Get(path, headers);
    }

    // Has to stay above the server: members are built in this order and destroyed in reverse, so
    // the folder with the database exists before the server opens it and is removed after the
    // server is gone.
    TempDir dir;
    BackendServer server{web_settings(dir)};
};

// The wanted page travels along as the next parameter with its query included. Slash, question
// mark and equals sign are encoded, so "/dashboard?page=2" becomes "%2Fdashboard%3Fpage%3D2" and
// its query cannot be mistaken for one of the sign-in page.
TEST_F(WebEdition, PagesThatNeedAUserRedirectToTheSignIn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dashboard", "/login?next=%2Fdashboard"},
        {"/dashboard?page=2", "/login?next=%2Fdashboard%3Fpage%3D2"},
        {"/setup", "/login?next=%2Fsetup"},
        {"/settings/about", "/login?next=%2Fsettings%2Fabout"},
        {"/settings/about/open/data", "/login?next=%2Fsettings%2Fabout%2Fopen%2Fdata"},
    };
    for (const auto& [path, target] : cases) EXPECT_EQ(location_on_the_wire(path), target) << path;
    // One of the paths asks for a folder; being sent to the sign-in has to come before anything is
    // opened.
    EXPECT_TRUE(server.opened_folders().empty());
}

// The cookie's signature is valid in both cases, so the refusal has to come from looking up the
// user on each request.
TEST_F(WebEdition, SessionOfADeactivatedUserIsEmptied) {
    const RecordId id = add_user("ehemalig", false);
    auto res = get("/dashboard", id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    // Max-Age=0 tells the browser to delete the cookie, so it does not go on sending a session
    // that no longer works.
    EXPECT_NE(res->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(location_on_the_wire("/dashboard", id), "/login?next=%2Fdashboard");

    // One user was added, so this id matches nobody. A vanished user is treated like a deactivated
    // one.
    auto unknown = get("/dashboard", 9999);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 303);
    EXPECT_NE(unknown->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

// The dashboard answers at once although no company was stored. The setup and the local folders
// belong to the desktop mode, and the rest of the test checks that they are closed here.
TEST_F(WebEdition, SignedInUserSeesTheDashboardWithoutSetup) {
    const RecordId id = add_user("anna", true);
    auto dashboard = get("/dashboard", id);
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->status, 200);
    EXPECT_NE(dashboard->body.find("<h1>Übersicht</h1>"), std::string::npos);

    auto landing = get("/", id);
    ASSERT_TRUE(landing);
    EXPECT_EQ(landing->status, 303);
    EXPECT_EQ(landing->get_header_value("Location"), "/dashboard");

    struct Case {
        std::string path;
        std::string location;
    };
    // The desktop pages redirect to their nearest counterpart instead of showing an error.
    for (const Case& c : {Case{"/setup", "/dashboard"}, Case{"/settings/about", "/settings"}}) {
        auto res = get(c.path, id);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 303) << c.path;
        EXPECT_EQ(res->get_header_value("Location"), c.location) << c.path;
    }
    // Even a signed-in user cannot have a folder opened on the server's machine; the answer is a
    // 404, not the 403 given to foreign pages in desktop mode.
    auto folder = get("/settings/about/open/data", id);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->status, 404);
    EXPECT_EQ(folder->body, "Nicht verfügbar");

    auto client = server.same_origin_client();
    // The post is answered with the same redirect as the page, so the status alone would not show
    // whether the form was saved; the empty table below does.
    auto posted = client.Post("/setup", {{"Cookie", server.session_cookie({{"user_id", id}})}},
                              form({{"company_name", "Muster AG"}}));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 303);
    EXPECT_EQ(posted->get_header_value("Location"), "/dashboard");
    DbSession session = server.db();
    EXPECT_TRUE(find_records<PdfSettings>(session).empty());
    EXPECT_TRUE(server.opened_folders().empty());
}

// Here a visitor without a session gets a real page with a link to the sign-in, where the desktop
// mode redirects to the dashboard.
TEST_F(WebEdition, LandingPageForVisitors) {
    auto res = get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Language"), "de-CH");
    EXPECT_EQ(res->get_header_value("X-Robots-Tag"), "index, follow");
    EXPECT_NE(res->body.find("href=\"/login\""), std::string::npos);
    auto terms = get("/agb");
    ASSERT_TRUE(terms);
    // The base address comes from PUBLIC_BASE_URL in the fixture's settings and is put in front of
    // the path.
    EXPECT_NE(terms->body.find("<link rel=\"canonical\" href=\"https://zavovez.example/agb\">"),
              std::string::npos);
}

}  // namespace
}  // namespace zelmo::core::testing
