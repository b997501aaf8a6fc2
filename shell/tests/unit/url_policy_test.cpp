/*
 * Fixes, as tables, what happens to an address that a page wants to open in a new window, navigate
 * to or download. Each decision is a plain function from text to action, and the shell carries the
 * action out. New windows are judged by the address alone, navigations and downloads by the
 * request method as well. The same address can get different answers: a PDF download link is
 * opened outside when it asks for a new window, but shown when it is a navigation.
 */
#include "core/url_policy.h"

#include <gtest/gtest.h>

namespace zelmo::shell {
namespace {

struct NewWindowCase {
    const char* url;
    NewWindowAction action;
};

class NewWindowDecision : public ::testing::TestWithParam<NewWindowCase> {};

// The address is added to the failure message because the test names carry only an index.
TEST_P(NewWindowDecision, FollowsTheTable) {
    EXPECT_EQ(decide_new_window(GetParam().url), GetParam().action) << GetParam().url;
}

constexpr auto LOAD = NewWindowAction::LoadInMainWindow;
constexpr auto OPEN = NewWindowAction::OpenWithDefaultHandler;
constexpr auto DROP = NewWindowAction::Drop;

// The two local host names load in the window with any port listed here and in any letter case,
// but the IPv6 loopback and other addresses of the loopback range do not. Local paths ending in
// "/word" or "/pdf/download" are opened outside. That match ignores trailing slashes, query and
// fragment, but it is case-sensitive and needs whole segments, so "/keyword" and "/pdf/downloads"
// load. For "file:" the scheme decides, even with localhost as host. Cases are named by index,
// since addresses contain characters that test names may not have.
INSTANTIATE_TEST_SUITE_P(
    Table, NewWindowDecision,
    ::testing::Values(
        NewWindowCase{"http://127.0.0.1:5000/quotes/3/pdf", LOAD},
        NewWindowCase{"http://127.0.0.1:5000/quotes/3/pdf/download", OPEN},
        NewWindowCase{"http://127.0.0.1:5000/invoices/9/word", OPEN},
        NewWindowCase{"http://127.0.0.1:5000/invoices/9/word///", OPEN},
        NewWindowCase{"http://127.0.0.1:5000/quotes/3/pdf/download?inline=0#top", OPEN},
        NewWindowCase{"http://127.0.0.1:5000/invoices/9/Word", LOAD},
        NewWindowCase{"http://127.0.0.1:5000/quotes/3/pdf/downloads", LOAD},
        NewWindowCase{"http://127.0.0.1:5000/keyword", LOAD},
        NewWindowCase{"http://localhost:9999/dashboard", LOAD},
        NewWindowCase{"http://LOCALHOST/dashboard", LOAD},
        NewWindowCase{"http://user@127.0.0.1:5000/x", LOAD},
        NewWindowCase{"http://127.0.0.1", LOAD}, NewWindowCase{"http://[::1]:5000/dashboard", OPEN},
        NewWindowCase{"http://127.0.0.2/dashboard", OPEN},
        NewWindowCase{"https://example.com/", OPEN}, NewWindowCase{"HTTPS://example.com/", OPEN},
        NewWindowCase{"mailto:info@example.com", OPEN}, NewWindowCase{"file:///etc/passwd", DROP},
        NewWindowCase{"file://localhost/etc/passwd", DROP}, NewWindowCase{"tel:+41441234567", DROP},
        NewWindowCase{"javascript:alert(1)", DROP}, NewWindowCase{"about:blank", DROP},
        NewWindowCase{"not a url", DROP}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

// Every address a page of the main window navigates to: what the window shows stays in
// it, what it cannot show goes to the system's handler or nowhere, never to an error page.
TEST(NavigationDecision, ShowsItsOwnPagesAndHandsEveryOtherAddressOn) {
    constexpr auto SHOW = NavigationAction::Show;
    constexpr auto HAND_ON = NavigationAction::OpenWithDefaultHandler;
    constexpr auto STAY = NavigationAction::Drop;
    // The answers differ from the new-window table in places: "tel:" is handed on here but dropped
    // there, and "about:blank" is shown here. A POST to a foreign site stays, although a GET to
    // the same host is handed on, because the default handler receives only an address and the
    // form's data would be lost.
    struct Case {
        const char* method;
        const char* url;
        NavigationAction action;
    } cases[] = {
        {"GET", "http://127.0.0.1:5000/customers", SHOW},
        {"POST", "http://127.0.0.1:5000/customers/3/edit", SHOW},
        {"GET", "http://localhost:5000/dashboard", SHOW},
        // Downloads of the backend are decided on their response.
        {"GET", "http://127.0.0.1:5000/quotes/3/pdf/download", SHOW},
        {"GET", "about:blank", SHOW},
        {"GET", "data:text/html,<p>x</p>", SHOW},
        {"GET", "blob:http://127.0.0.1:5000/5e1c", SHOW},
        {"GET", "webkit-pdfjs-viewer://pdfjs/web/viewer.html", SHOW},
        {"GET", "mailto:info@example.com", HAND_ON},
        {"GET", "MAILTO:info@example.com?subject=Offerte", HAND_ON},
        {"GET", "tel:+41441234567", HAND_ON},
        {"GET", "https://www.example.ch/agb", HAND_ON},
        {"GET", "http://example.com:8080/", HAND_ON},
        {"GET", "http://[::1]:5000/dashboard", HAND_ON},
        {"GET", "http://127.0.0.2/dashboard", HAND_ON},
        {"POST", "https://www.example.ch/formular", STAY},
        {"GET", "file:///etc/passwd", STAY},
        {"GET", "ftp://example.com/a", STAY},
        {"GET", "javascript:alert(1)", STAY},
        {"GET", "not a url", STAY},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_navigation(c.method, c.url), c.action) << c.method << " " << c.url;
    }
}

// Whatever started the download: only a GET over the web can be fetched again by the
// default handler; the rest is saved where the user says, never silently.
TEST(DownloadDecision, GetOverTheWebGoesToTheDefaultHandlerTheRestToASaveDialog) {
    // Both conditions must hold for the default handler. A POST fails on the method even when it
    // goes to the local backend, and "blob:", "data:" and "file:" fail on the scheme even with
    // GET. A blob address, for instance, means nothing outside the browser that created it.
    const struct {
        const char* method;
        const char* url;
        DownloadAction action;
    } cases[] = {
        {"GET", "http://127.0.0.1:5000/customers/export", DownloadAction::OpenWithDefaultHandler},
        {"GET", "http://127.0.0.1:5000/customers/export.csv",
         DownloadAction::OpenWithDefaultHandler},
        {"GET", "http://localhost:5000/invoices/3/pdf/download",
         DownloadAction::OpenWithDefaultHandler},
        {"GET", "https://www.example.ch/agb.pdf", DownloadAction::OpenWithDefaultHandler},
        {"POST", "http://127.0.0.1:5000/backups", DownloadAction::AskWhereToSave},
        {"GET", "blob:http://127.0.0.1:5000/1234", DownloadAction::AskWhereToSave},
        {"GET", "data:text/plain,Notiz", DownloadAction::AskWhereToSave},
        {"GET", "file:///etc/passwd", DownloadAction::AskWhereToSave},
    };
    for (const auto& c : cases) {
        // Method and address are printed together, since either can be what decides a row.
        EXPECT_EQ(decide_download(c.method, c.url), c.action) << c.method << " " << c.url;
    }
}

}  // namespace
}  // namespace zelmo::shell
