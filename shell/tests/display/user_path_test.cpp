// A new user's first run in the desktop shell with the real backend, in the shell's own
// window (1024 x 720): from the setup to the paid invoice and its PDF, every step a click,
// a turn of the mouse wheel or typed text, aimed where the page's accessibility tree says
// the element is, as a user clicks what they see.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../../../backend/tests/support/server_required.h"
#include "display/accessible_page.h"
#include "display/display_session.h"

namespace zelmo::shell::testing {
namespace {

using namespace std::chrono_literals;
using Snapshot = AccessiblePage::Snapshot;
using Match = std::function<bool(const PageElement&)>;
// Finds one element on a page.
using Locate = std::function<std::optional<PageElement>(const Snapshot&)>;

constexpr unsigned CARD_LINE = 0xd9dee4;  // frames of the cards and rules of the tables

Match button(const std::string& name) {
    return [name](const PageElement& e) { return e.role == "push button" && e.name == name; };
}
Match link(const std::string& name) {
    return [name](const PageElement& e) { return e.role == "link" && e.name == name; };
}
Match with_id(const std::string& id) {
    return [id](const PageElement& e) { return e.id == id; };
}
Match field_named(const std::string& name) {
    return [name](const PageElement& e) {
        // A field with suggestions (the customer) is a combo box to a screen reader.
        return (e.role == "entry" || e.role == "spin button" || e.role == "combo box") &&
               e.name == name;
    };
}
Match text_is(const std::string& text) {
    return [text](const PageElement& e) { return e.text == text; };
}

Locate first(Match match) {
    return [match](const Snapshot& page) { return find_element(page, match); };
}
// The first match after an anchor in the page's order, such as a field of one card.
Locate after(Match anchor, Match match) {
    return [anchor, match](const Snapshot& page) -> std::optional<PageElement> {
        bool passed = false;
        for (const auto& element : page.elements) {
            if (passed && match(element)) return element;
            passed = passed || anchor(element);
        }
        return std::nullopt;
    };
}

std::string path_of(const std::string& address) {
    static const std::regex origin("^[a-z]+://[^/]+");
    return std::regex_replace(address, origin, "");
}

class ShellUserPath : public DisplaySession {
  protected:
    // Waits until the window shows a page at a path that matches, holding the element.
    Snapshot wait_for_page(const std::string& path_pattern, const Locate& ready,
                           std::chrono::milliseconds timeout = 30s) {
        const std::regex pattern(path_pattern);
        std::optional<Snapshot> page;
        const bool shown = wait_until(
            [&] {
                const auto address = reader_->address();
                if (!address || !std::regex_match(path_of(*address), pattern)) return false;
                page = reader_->read();
                return page && std::regex_match(path_of(page->address), pattern) &&
                       ready(*page).has_value();
            },
            timeout);
        if (!shown) {
            // What the window held, for the report: every element with its text and place.
            std::string listing;
            for (const auto& e : page ? page->elements : std::vector<PageElement>{}) {
                listing += e.role + " \"" + e.name + "\" <" + e.tag + " id=" + e.id + "> [" +
                           std::to_string(e.x) + "," + std::to_string(e.y) + " " +
                           std::to_string(e.width) + "x" + std::to_string(e.height) + "] " +
                           e.text + "\n";
            }
            write_file(std::filesystem::path(ZELMO_TEST_ARTIFACTS) / "shell-user-path-stopped.txt",
                       listing);
            ADD_FAILURE() << "no page at " << path_pattern << " with the element; the window shows "
                          << (page ? page->address + " \"" + page->title + "\"" : "nothing");
            throw std::runtime_error("the path stopped");
        }
        return *page;
    }

    // Turns the mouse wheel until the element lies wholly inside the window.
    PageElement scroll_to(const Snapshot& page, const Locate& locate) {
        auto element = locate(page);
        if (!element) {
            ADD_FAILURE() << "the element is not on the page at " << page.address;
            throw std::runtime_error("the path stopped");
        }
        element = AccessiblePage::moved(*element);  // the page may have scrolled since
        const auto& window = page.window;
        const int top = window.y + 10, bottom = window.y + window.height - 10;
        // The pointer rests in the page's right margin, over no field.
        const int x = window.x + window.width - 6, y = window.y + window.height / 2;
        for (int attempt = 0; attempt < 25; ++attempt) {
            if (element->y + element->height > bottom) {
                turn_wheel(x, y, 5, std::min(8, (element->y + element->height - bottom) / 40 + 1));
            } else if (element->y < top) {
                turn_wheel(x, y, 4, std::min(8, (top - element->y) / 40 + 1));
            } else {
                // The page may still be laying out (a live total, an image): click only a
                // place that holds still.
                std::this_thread::sleep_for(300ms);
                const auto now = AccessiblePage::moved(*element);
                if (now.x == element->x && now.y == element->y) return now;
                element = now;
                continue;
            }
            std::this_thread::sleep_for(200ms);
            element = AccessiblePage::moved(*element);
        }
        ADD_FAILURE() << "the element cannot be scrolled into view on " << page.address;
        throw std::runtime_error("the path stopped");
    }

    void click_on(const Snapshot& page, const Locate& locate) {
        const auto element = scroll_to(page, locate);
        click(element.centre_x(), element.centre_y());
    }

    void type_into(const Snapshot& page, const Locate& locate, const std::string& text) {
        const auto field = scroll_to(page, locate);
        click(field.centre_x(), field.centre_y());
        press_keys("ctrl+a");
        type_text(text);
        // The keys reach the page through the X server and the web process, which on a
        // busy machine may still be taking the last ones in.
        std::string typed = AccessiblePage::text_now(field);
        for (int wait = 0; wait < 50 && typed != text; ++wait) {
            std::this_thread::sleep_for(100ms);
            typed = AccessiblePage::text_now(field);
        }
        EXPECT_EQ(typed, text) << "typed into another field";
    }

    // The step's picture, and what a desktop layout at this width must hold: nothing
    // reaches past the window's edges (no horizontal scrolling, nothing cut off), and the
    // cards are framed.
    void check_step(const Snapshot& page, const std::string& step) {
        // The tree is ready before the first paint: wait for the frames to be drawn. A
        // card's sides are long vertical lines; the fields' borders are shorter.
        std::filesystem::path picture;
        long frame_sides = 0;
        wait_until(
            [&] {
                picture = screenshot(step, window_);
                frame_sides = count_vertical_lines(picture, CARD_LINE, 6, 60);
                return frame_sides >= 2;
            },
            60s);
        EXPECT_GE(frame_sides, 2) << step << ": no framed cards on " << picture;
        const auto& window = page.window;
        for (const auto& element : page.elements) {
            if (element.width <= 2 || element.height <= 2) continue;  // hidden labels
            EXPECT_TRUE(element.x >= window.x &&
                        element.x + element.width <= window.x + window.width)
                << step << ": " << element.role << " \"" << element.name << "\" (" << element.tag
                << ") spans x " << element.x << " to " << element.x + element.width
                << " in a window from " << window.x << " to " << window.x + window.width;
        }
    }

    std::unique_ptr<AccessiblePage> reader_;
    unsigned long window_ = 0;
};

TEST_F(ShellUserPath, FromTheSetupToThePaidInvoiceByClickingAndTyping) {
    if (const auto missing = real_backend_missing()) ZELMO_SERVER_MISSING(*missing);
    // The shell's pages report to the accessibility bus of the test's own session.
    ::unsetenv("NO_AT_BRIDGE");
    auto shell = start_shell(ZELMO_BACKEND_BINARY);
    const auto window = wait_for_main_window(30s);
    ASSERT_TRUE(window) << read_file(root() / "shell.log");
    window_ = *window;
    reader_ = std::make_unique<AccessiblePage>();

    try {
        // The first start leads to the setup.
        auto page = wait_for_page("/setup", first(with_id("company_name")), 60s);
        EXPECT_EQ(page.window.width, 1024);
        EXPECT_EQ(page.window.height, 720);
        check_step(page, "01-setup");
        type_into(page, first(with_id("company_name")), "Muster Holzbau AG");
        type_into(page, first(with_id("street")), "Werkstrasse 5");
        type_into(page, first(with_id("postal_code")), "8000");
        type_into(page, first(with_id("city")), "Zürich");
        click_on(page, first(button("Einrichtung abschliessen")));

        // A parameter priced per hour, from the settings in the main navigation.
        page = wait_for_page("/dashboard", first(link("Einstellungen")));
        check_step(page, "02-dashboard");
        click_on(page, first(link("Einstellungen")));
        page = wait_for_page("/settings", first(with_id("new-name")));
        check_step(page, "03-settings");
        type_into(page, first(with_id("new-name")), "Satzarbeit");
        type_into(page, first(with_id("new-unit")), "Stunden");
        type_into(page, first(with_id("new-first-x")), "1");
        type_into(page, first(with_id("new-first-y")), "80");
        click_on(page, first(button("Parameter erstellen")));
        page = wait_for_page("/settings/parameters/[0-9]+", first(link("Kalkulation")));
        check_step(page, "04-parameter");

        // The calculate page prices it live; the quote is saved from there.
        click_on(page, first(link("Kalkulation")));
        page = wait_for_page("/calculate", first(button("Offerte erstellen")));
        type_into(page, after(text_is("Satzarbeit"), field_named("Menge (Stunden)")), "2");
        page = wait_for_page("/calculate", first(text_is("CHF 160.00")));
        type_into(page, first(field_named("Kunde *")), "Druckerei Beispiel");
        // The summary as rows: each amount on the line of its name, at the card's far side.
        const auto is_term = [](const PageElement& e) {
            return e.role == "description term" && e.text == "Zwischensumme";
        };
        const auto term = find_element(page, is_term);
        const auto amount = after(
            is_term, [](const PageElement& e) { return e.role == "description value"; })(page);
        ASSERT_TRUE(term && amount) << "no subtotal in the summary";
        EXPECT_TRUE(amount->y < term->y + term->height && amount->x > term->x + 400)
            << "the subtotal runs into its amount: " << term->x << "," << term->y << " "
            << term->width << "x" << term->height << " and " << amount->x << "," << amount->y;
        check_step(page, "05-calculate");
        click_on(page, first(button("Offerte erstellen")));

        page = wait_for_page("/quotes/[0-9]+", first(button("Rechnung erstellen")));
        check_step(page, "06-quote");
        click_on(page, first(button("Rechnung erstellen")));

        // The invoice: one payment makes it paid in part.
        page = wait_for_page("/invoices/[0-9]+", first(with_id("payment-amount")));
        const auto invoice = path_of(page.address);
        check_step(page, "07-invoice");
        type_into(page, first(with_id("payment-amount")), "100");
        type_into(page, first(with_id("payment-note")), "Anzahlung");
        click_on(page, first(button("Zahlung erfassen")));
        page = wait_for_page(invoice, after(text_is("Bezahlt"), text_is("CHF 100.00")));
        scroll_to(page, first(text_is("Anzahlung")));  // the payments table in the picture
        check_step(page, "08-payment");

        // The PDF opens in the window; Alt+Left leads back to the invoice.
        click_on(page, first(link("PDF anzeigen")));
        page = wait_for_page(invoice + "/pdf", first([](const PageElement&) { return true; }));
        std::this_thread::sleep_for(3s);  // the viewer draws the first page
        screenshot("09-pdf", window_);
        press_keys("alt+Left");
        page = wait_for_page(invoice, after(text_is("Bezahlt"), text_is("CHF 100.00")));
        check_step(page, "10-back-to-invoice");
    } catch (const std::runtime_error&) {
        screenshot("stopped", window_);
    }

    close_window(*window);
    ASSERT_TRUE(shell->wait_for_exit(20s));
}

}  // namespace
}  // namespace zelmo::shell::testing
