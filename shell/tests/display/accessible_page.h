#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelmo::shell::testing {

// One element of the page as the web view's accessibility tree reports it, with its place
// on the screen, so a test can click it and type into it with real input events.
struct PageElement {
    std::string role;  // "push button", "entry", "link", "heading", ...
    std::string name;  // the accessible name: a button's text, a field's label
    std::string tag;   // the HTML element
    std::string id;    // its id attribute, if any
    std::string text;  // its text (the first 400 characters)
    int x = 0, y = 0, width = 0, height = 0;
    std::shared_ptr<void> handle;  // the element in the tree, to ask again where it is now

    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

// The page in the shell's window, read through AT-SPI on the test's session bus. The shell
// is not changed for it: WebKitGTK reports every page to the accessibility bus, as it does
// for a screen reader.
class AccessiblePage {
  public:
    // Connects to the accessibility bus of the session in DBUS_SESSION_BUS_ADDRESS. libatspi
    // keeps its first connection for the whole process, so one test process reads one session.
    AccessiblePage();
    AccessiblePage(const AccessiblePage&) = delete;
    AccessiblePage& operator=(const AccessiblePage&) = delete;

    struct Snapshot {
        std::string address;                // the document's URI
        std::string title;                  // the document's title
        PageElement window;                 // the shell's window
        std::vector<PageElement> elements;  // every element of the document, in tree order
    };
    // The document shown in the window titled "ZELMO Zavovez", if there is one.
    std::optional<Snapshot> read() const;
    // Only the address of the document shown, which costs a few calls instead of a walk.
    std::optional<std::string> address() const;
    // The element with its place on the screen as it is now (after scrolling), in one call.
    static PageElement moved(const PageElement& element);
    // The element's text as it is now, such as what was typed into a field.
    static std::string text_now(const PageElement& element);
};

// The first element of the snapshot that matches, if any.
std::optional<PageElement> find_element(const AccessiblePage::Snapshot& page,
                                        const std::function<bool(const PageElement&)>& match);

}  // namespace zelmo::shell::testing
