/*
 * Fetches whole pages from a running backend and searches their HTML for the parts of the frame
 * that pages share. A small parser reduces a page to the links of its settings menu, and the tests
 * compare these with one expected list, in full for the desktop edition and without its last entry
 * for the web edition. The icon test instead compares the served bytes with the file in the source
 * tree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "support/backend_server.h"
#include "support/temp_dir.h"

// The page frame around every page: the settings menu that leads to each settings page,
// and the icon.
namespace zelmo::core::testing {
namespace {

// The links of the settings menu in a page, in order, and the one marked current.
struct SettingsMenu {
    std::vector<std::string> hrefs;
    std::vector<std::string> current;
};

// Reads the menu with plain text searches, so it depends on how the page writes its tags. A page
// without the menu gives two empty lists, which is what the test of the business pages looks for.
SettingsMenu settings_menu(const std::string& page) {
    SettingsMenu menu;
    const auto start = page.find("<nav class=\"settings-nav\"");
    if (start == std::string::npos) return menu;
    const auto end = page.find("</nav>", start);
    // Links behind the closing tag are left out by the comparison with end. When no further link
    // exists, find returns npos, which is never below end, so the loop stops there too.
    for (auto at = page.find("<a href=\"", start); at < end; at = page.find("<a href=\"", at)) {
        // Steps over the 9 characters of the searched text to the start of the address. It also
        // moves the next search forward, so the same link is not found again.
        at += 9;
        const std::string href = page.substr(at, page.find('"', at) - at);
        menu.hrefs.push_back(href);
        // Looks from the address to the end of the tag, so the "is-current" class is noticed only
        // where it is written after href.
        const std::string tag = page.substr(at, page.find('>', at) - at);
        if (tag.find("is-current") != std::string::npos) menu.current.push_back(href);
    }
    return menu;
}

// The order counts, as the lists are compared as a whole. The about page has to stay last, because
// the web edition's list is made by dropping the final entry.
const std::vector<std::string> DESKTOP_MENU = {"/settings",
                                               "/products",
                                               "/categories",
                                               "/descriptions",
                                               "/settings/subparameters",
                                               "/settings/pdf",
                                               "/settings/pdf#text-templates",
                                               "/document-presets",
                                               "/settings/history",
                                               "/settings/backups",
                                               "/settings/about"};

TEST(SettingsMenu, EverySettingsPageLeadsToEveryOther) {
    BackendServer server;
    auto client = server.client();
    // Each page of the settings sections, and the entry it marks as the current one.
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"/settings", "/settings"},
        {"/products", "/products"},
        {"/categories", "/categories"},
        {"/descriptions", "/descriptions"},
        {"/settings/subparameters", "/settings/subparameters"},
        {"/settings/pdf", "/settings/pdf"},
        {"/document-presets", "/document-presets"},
        {"/settings/history", "/settings/history"},
        {"/settings/backups", "/settings/backups"},
        {"/settings/about", "/settings/about"},
    };
    for (const auto& [path, current] : pages) {
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        ASSERT_EQ(res->status, 200) << path;
        const SettingsMenu menu = settings_menu(res->body);
        EXPECT_EQ(menu.hrefs, DESKTOP_MENU) << path;
        // Comparing with a list of one entry also fails when no link, or more than one, is marked.
        // On /settings/pdf the link with #text-templates must therefore stay unmarked.
        EXPECT_EQ(menu.current, std::vector<std::string>{current}) << path;
    }
    // Every entry answers with its page, so the menu never leads into a refusal.
    for (const std::string& href : DESKTOP_MENU) {
        // The part from "#" on is for the browser and is not sent to a server. For an address
        // without it, find gives npos and substr keeps the whole text.
        auto res = client.Get(href.substr(0, href.find('#')));
        ASSERT_TRUE(res) << href;
        EXPECT_EQ(res->status, 200) << href;
    }
    // The text templates are a part of the PDF settings page.
    EXPECT_NE(client.Get("/settings/pdf")->body.find("id=\"text-templates\""), std::string::npos);
    // The business pages have no settings menu.
    for (const char* path : {"/quotes", "/invoices", "/calculate", "/customers"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_TRUE(settings_menu(res->body).hrefs.empty()) << path;
    }
    // The main navigation leads into the settings.
    EXPECT_NE(client.Get("/quotes")->body.find("<a href=\"/settings\""), std::string::npos);
}

// The web edition asks for a signed-in user, so the test first stores one and then sends a session
// cookie made for its id.
TEST(SettingsMenu, TheWebEditionHasNoAboutPage) {
    // Declared before the server, so the folder with the database file is removed only after the
    // server has been destroyed.
    TempDir database;
    BackendServer server({{"ZELMO_MODE", "web"},
                          {"DATABASE_URL", "sqlite:///" + (database.path() / "menu.db").string()},
                          {"SECRET_KEY", "menu test secret"},
                          {"DATA_ENCRYPTION_KEY", "menu test data key"}});
    User user;
    user.username = "anna";
    user.password_hash = "x";
    {
        // The commit makes the user visible to the server's own database sessions, and the block
        // ends this session before the request is sent.
        DbSession session = server.db();
        save_record(session, user);
        session.commit();
    }
    auto client = server.client();
    auto res =
        client.Get("/settings/pdf", {{"Cookie", server.session_cookie({{"user_id", user.id}})}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // Everything but "/settings/about", the last entry of the desktop list.
    std::vector<std::string> expected(DESKTOP_MENU.begin(), DESKTOP_MENU.end() - 1);
    EXPECT_EQ(settings_menu(res->body).hrefs, expected);
}

TEST(SiteIcon, EveryPageLinksTheIconAndTheRootPathServesIt) {
    BackendServer server;
    auto client = server.client();
    auto page = client.Get("/quotes");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<link rel=\"icon\" href=\"/static/icons/favicon.ico\""),
              std::string::npos);
    // Opened as binary, since text mode would change line ending bytes on Windows and the
    // comparison with the served icon would fail.
    std::ifstream in(
        std::filesystem::path(ZELMO_SOURCE_RESOURCE_DIR) / "static" / "icons" / "favicon.ico",
        std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    // An empty string here would mean the file was not read, and an empty reply would then count
    // as equal.
    ASSERT_FALSE(file.str().empty());
    for (const char* path : {"/favicon.ico", "/static/icons/favicon.ico"}) {
        auto icon = client.Get(path);
        ASSERT_TRUE(icon) << path;
        EXPECT_EQ(icon->status, 200) << path;
        EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon") << path;
        EXPECT_EQ(icon->body, file.str()) << path;
    }
    // Only the root icon path is added; other root files stay unknown.
    EXPECT_EQ(client.Get("/favicon.png")->status, 404);
}

}  // namespace
}  // namespace zelmo::core::testing
