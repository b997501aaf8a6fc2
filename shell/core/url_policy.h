#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelmo::shell {

// The parts of an absolute URL that the window policy looks at.
struct UrlParts {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // lower case for http and https; "[::1]" keeps brackets
    std::string path;                 // percent-encoded, without query and fragment
};

// Splits an absolute URL as the web view hands it over (already normalised).
std::optional<UrlParts> parse_url(std::string_view url);

// The path, without its trailing "/", ends with "/word" or "/pdf/download".
bool is_download_url(const UrlParts& url);

enum class NewWindowAction {
    LoadInMainWindow,
    OpenWithDefaultHandler,
    Drop,
};

// Local pages load in the main window; downloads and other http, https and mailto
// addresses go to the system's default handler; anything else is dropped.
NewWindowAction decide_new_window(std::string_view url);

enum class NavigationAction {
    Show,                    // the web view shows it in the main window
    OpenWithDefaultHandler,  // the system's handler gets it; the page stays
    Drop,                    // nothing happens; the page stays
};

// A navigation inside the main window (a link clicked, a form sent, a redirect): the
// backend's pages and the web view's own documents are shown; an address on another host,
// mailto: and tel: go to the system's default handler (a GET only: a form sent elsewhere
// cannot be handed on with its body); any other scheme is dropped, so the window never
// ends on an error page it cannot leave. Downloads are decided on their response.
NavigationAction decide_navigation(std::string_view method, std::string_view url);

enum class DownloadAction {
    OpenWithDefaultHandler,
    AskWhereToSave,  // a save dialog: nothing is written where the user did not choose
};

// Every download of the page, whatever started it (a link with `download`, a response
// the web view cannot show, an attachment): a GET over http or https goes to the default
// handler, as the Word and PDF download addresses do, which fetches it again and opens or
// saves it; what it cannot fetch again (a form's POST, a file the page made, blob: and
// data:) is saved where the user says.
DownloadAction decide_download(std::string_view method, std::string_view url);

}  // namespace zelmo::shell
