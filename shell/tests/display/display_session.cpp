/*
 * Gives each test a private desktop: a virtual X server, a session bus and a temporary folder that
 * the environment variables point to. SetUp starts them in a fixed order, because the environment
 * needs the display name the server picks and the bus needs the environment. Mouse and keyboard
 * input goes through xdotool runs that are waited for, while windows are looked up over the test's
 * own X connection. Screenshots are written to PNG files by a separate program, and the pixel
 * counters read them back from disk.
 */
#include "display/display_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/health.h"
#include "core/local_port.h"

namespace zelmo::shell::testing {
namespace {

using namespace std::chrono_literals;

// The class keeps the connection as void*, since its header does not include Xlib; the Xlib calls
// get the real type back here.
Display* x(void* display) { return static_cast<Display*>(display); }

// Returns an empty title when the window lacks the property or has vanished, so a caller comparing
// titles simply finds no match.
std::string window_title(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string title;
    // Xlib counts the requested length in 32-bit units, so 256 reads at most 1024 bytes of title.
    // The text comes back in 8-bit items, which makes items its length in bytes.
    if (XGetWindowProperty(display, window, net_name, 0, 256, False, utf8, &type, &format, &items,
                           &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
    }
    return title;
}

// Looks only at the direct children of parent, not deeper. A child that disappears after the query
// makes its attribute call fail and is passed over.
std::optional<Window> find_visible(Display* display, Window parent, const std::string& title) {
    Window root, unused, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &unused, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && window_title(display, children[i]) == title) {
            found = children[i];
        }
    }
    // Xlib allocates the list of children for the caller, so it is freed whether or not a match
    // ended the loop early.
    if (children) XFree(children);
    return found;
}

// The code points of a UTF-8 text (the test's own literals: well-formed).
std::vector<char32_t> code_points(const std::string& text) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        // The lead byte gives the length and the top bits, and each following byte adds six more.
        // For "ü", bytes C3 BC: the length is 2, C3 & 1F is 3, and (3 << 6) | 3C is FC.
        char32_t point = length == 1 ? byte : byte & (0x7F >> length);
        for (int k = 1; k < length && i + k < text.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        points.push_back(point);
        i += static_cast<std::size_t>(length);
    }
    return points;
}

// The keysym X gives a character: Latin-1 keeps its code, the rest are Unicode keysyms.
KeySym keysym_of(char32_t point) {
    // So "ü" (U+00FC) stays 0xFC, while "€" (U+20AC) becomes 0x010020AC.
    return point < 0x100 ? static_cast<KeySym>(point) : static_cast<KeySym>(0x01000000 | point);
}

}  // namespace

void DisplaySession::SetUp() {
    temp_ = std::make_unique<TempDir>();
    for (const char* folder : {"runtime", "data/applications", "config", "cache", "home"}) {
        std::filesystem::create_directories(root() / folder);
    }
    ::chmod((root() / "runtime").c_str(), 0700);

    // -displayfd lets Xvfb pick a free display, so tests can run side by side.
    const auto display_file = root() / "display";
    // With exec, Xvfb takes the place of the sh process, so xvfb_ holds the server itself and not
    // a shell around it. Descriptor 3 is the file that receives the display number.
    xvfb_ = std::make_unique<TestProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>'" +
                                     display_file.string() + "'"},
        root() / "xvfb.log");
    ASSERT_TRUE(wait_until(
        [&] {
            // The newline comes after the number, so waiting for it avoids reading a display
            // number that is only half written.
            const auto text = read_file(display_file);
            return !text.empty() && text.back() == '\n';
        },
        15s))
        << "Xvfb did not start: " << read_file(root() / "xvfb.log");
    // Drops that newline and adds the colon: "99\n" becomes ":99".
    display_name_ = ":" + read_file(display_file).substr(0, read_file(display_file).size() - 1);

    const auto bus = root() / "bus";
    const std::map<std::string, std::string> environment{
        {"DISPLAY", display_name_},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()},
        {"XDG_RUNTIME_DIR", (root() / "runtime").string()},
        {"XDG_DATA_HOME", data_home().string()},
        {"XDG_CONFIG_HOME", (root() / "config").string()},
        {"XDG_CACHE_HOME", (root() / "cache").string()},
        {"HOME", (root() / "home").string()},
        {"FAKE_BACKEND_RECORD", record().string()},
        {"NO_AT_BRIDGE", "1"},  // no accessibility bus outside the test's folders
    };
    // These are set in the test process itself and overwrite what was there, so libraries used by
    // the test see the private session too.
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("ZELMO_DATA_DIR");

    // Started after the environment is set, so the services it activates see it too.
    bus_ = std::make_unique<TestProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + bus.string()},
        root() / "dbus.log");
    // The daemon creates the socket at this path, so the file's appearance shows that the bus has
    // got as far as listening for clients.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(bus); }, 10s))
        << read_file(root() / "dbus.log");

    // The default handler: a private desktop entry that records each address.
    const auto recorder = root() / "record-url";
    write_file(recorder,
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root() / "handed-over").string() + "'\n");
    ::chmod(recorder.c_str(), 0755);
    write_file(data_home() / "applications" / "zelmo-test-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                   "x-scheme-handler/mailto;x-scheme-handler/tel;\nNoDisplay=true\n");
    // Makes the entry the default for the four schemes. It is found through XDG_CONFIG_HOME and
    // XDG_DATA_HOME, so the user's own settings stay untouched.
    write_file(root() / "config" / "mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/http=zelmo-test-handler.desktop\n"
               "x-scheme-handler/https=zelmo-test-handler.desktop\n"
               "x-scheme-handler/mailto=zelmo-test-handler.desktop\n"
               "x-scheme-handler/tel=zelmo-test-handler.desktop\n");

    // Windows come and go while the tests look at them; such errors are not failures.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    // Opened only after the server has reported its number; later window lookups and keymap
    // changes share this connection.
    display_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(display_, nullptr);
    std::filesystem::create_directories(ZELMO_TEST_ARTIFACTS);
}

void DisplaySession::TearDown() {
    // The connection closes before the server stops, because Xlib ends the whole process when it
    // loses the server under an open connection. It is null if SetUp failed early, as GoogleTest
    // runs TearDown even then. The folder goes last, since the servers keep their logs and socket
    // in it.
    if (display_) XCloseDisplay(x(display_));
    bus_.reset();
    xvfb_.reset();
    temp_.reset();
}

std::unique_ptr<TestProcess> DisplaySession::start_shell(const std::filesystem::path& backend,
                                                         const std::string& log_name) {
    const auto folder = root() / "app";
    // Installed once per test: a second start reuses the folder, so the backend linked by the
    // first call stays in place.
    if (!std::filesystem::exists(folder / "zelmo_zavovez_desktop")) {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(ZELMO_SHELL_BINARY, folder / "zelmo_zavovez_desktop");
        std::filesystem::create_symlink(backend, folder / "zelmo_backend");
    }
    return std::make_unique<TestProcess>(
        std::vector<std::string>{(folder / "zelmo_zavovez_desktop").string()}, root() / log_name);
}

std::optional<unsigned long> DisplaySession::wait_for_main_window(
    std::chrono::milliseconds timeout) {
    return wait_for_window("ZELMO Zavovez", timeout);
}

std::optional<unsigned long> DisplaySession::wait_for_window(const std::string& title,
                                                             std::chrono::milliseconds timeout) {
    std::optional<Window> window;
    wait_until(
        [&] {
            // Each poll overwrites the result, so after a timeout it is empty and can be returned
            // without looking at what wait_until reports.
            window = find_visible(x(display_), DefaultRootWindow(x(display_)), title);
            return window.has_value();
        },
        timeout);
    return window;
}

bool DisplaySession::wait_for_window_gone(const std::string& title,
                                          std::chrono::milliseconds timeout) {
    return wait_until(
        [&] { return !find_visible(x(display_), DefaultRootWindow(x(display_)), title); }, timeout);
}

// Sends the WM_DELETE_WINDOW message and returns at once. The program decides what to do with it,
// so a test that needs the window gone has to wait for that separately.
void DisplaySession::close_window(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x(display_), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(XInternAtom(x(display_), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, X delivers the event to the client that created the window.
    XSendEvent(x(display_), window, False, NoEventMask, &event);
    // Sending needs no reply, so without the flush the request could sit in Xlib's buffer.
    XFlush(x(display_));
}

void DisplaySession::click(int x_position, int y_position) {
    // Moving and clicking are one xdotool run, so no other helper call can move the pointer in
    // between. The helper returns after xdotool has exited, which does not mean that the window
    // has already handled the click.
    TestProcess xdotool({"/usr/bin/xdotool", "mousemove", std::to_string(x_position),
                         std::to_string(y_position), "click", "1"},
                        root() / "xdotool.log");
    ASSERT_TRUE(xdotool.wait_for_exit(10s));
}

void DisplaySession::press_keys(const std::string& keys) {
    TestProcess xdotool({"/usr/bin/xdotool", "key", keys}, root() / "xdotool.log");
    ASSERT_TRUE(xdotool.wait_for_exit(10s));
}

void DisplaySession::press_button(int button) {
    // Without a move first, the click lands wherever an earlier helper left the pointer.
    TestProcess xdotool({"/usr/bin/xdotool", "click", std::to_string(button)},
                        root() / "xdotool.log");
    ASSERT_TRUE(xdotool.wait_for_exit(10s));
}

// xdotool types a character missing from the keymap by binding it to a spare key for a
// moment and undoing that at once; on a busy machine the window may read the key after the
// undo and lose the character ("Zürich" arrives as "Zrich"). So every character the text
// needs gets a key of its own first, kept for the whole session: xdotool then finds it in
// the keymap and presses that key, and the window has learned the mapping before any of
// the keys arrive (the X server sends the change ahead of the later key events).
void DisplaySession::hold_in_keymap(const std::string& text) {
    Display* display = x(display_);
    int first = 0, last = 0;
    XDisplayKeycodes(display, &first, &last);
    int per_key = 0;
    // The map has one row of per_key symbols for each keycode, starting at first. With first 8 and
    // per_key 7, keycode 10 in column 1 is at (10 - 8) * 7 + 1 = 15.
    KeySym* map =
        XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &per_key);
    if (!map) return;
    const auto symbol = [&](int keycode, int column) {
        return map[(keycode - first) * per_key + column];
    };
    // Looks through all columns, so a character reached only with a modifier counts as present and
    // takes no spare key.
    const auto held = [&](KeySym wanted) {
        for (int keycode = first; keycode <= last; ++keycode)
            for (int column = 0; column < per_key; ++column)
                if (symbol(keycode, column) == wanted) return true;
        return false;
    };
    // A key is spare only if its whole row is empty; one with a symbol in a later column is still
    // in use.
    const auto spare = [&](int keycode) {
        for (int column = 0; column < per_key; ++column)
            if (symbol(keycode, column) != NoSymbol) return false;
        return true;
    };
    int next = last;  // spare keys are taken from the top, where the keymap is empty
    for (const char32_t point : code_points(text)) {
        // ASCII is left to the keymap as it is. A character that occurs twice takes one key,
        // because the first binding is also noted in the local map that held searches.
        if (point < 0x80 || held(keysym_of(point))) continue;
        while (next >= first && !spare(next)) --next;
        ASSERT_GE(next, first) << "no spare key for U+" << std::hex << unsigned(point);
        KeySym symbols[1] = {keysym_of(point)};
        // Changes the one keycode only, giving it a single symbol; the rest of the server's keymap
        // is untouched.
        XChangeKeyboardMapping(display, next, 1, symbols, 1);
        map[(next - first) * per_key] = symbols[0];  // taken now
        --next;
    }
    XFree(map);
    // xdotool uses a connection of its own, so the server must have processed the changes before
    // it starts. XSync waits for that, where a flush would only send them.
    XSync(x(display_), False);
}

void DisplaySession::type_text(const std::string& text) {
    // Must come before xdotool starts, as it reads the keymap to choose its keys.
    hold_in_keymap(text);
    // The delay is in milliseconds: 100 characters add about 2 s of the 30 s allowed, so a very
    // long text needs a longer limit.
    TestProcess xdotool({"/usr/bin/xdotool", "type", "--delay", "20", text},
                        root() / "xdotool.log");
    ASSERT_TRUE(xdotool.wait_for_exit(30s));
}

void DisplaySession::turn_wheel(int x_position, int y_position, int button, int notches) {
    // X reports wheel notches as button clicks, so turning the wheel is a repeated click: 10
    // notches with 30 ms between them take about 0.3 s.
    TestProcess xdotool(
        {"/usr/bin/xdotool", "mousemove", std::to_string(x_position), std::to_string(y_position),
         "click", "--repeat", std::to_string(notches), "--delay", "30", std::to_string(button)},
        root() / "xdotool.log");
    ASSERT_TRUE(xdotool.wait_for_exit(10s));
}

// Starts the real backend and polls its health route. An empty result means that it answered;
// otherwise the text gives the reason, which a test can show when it skips.
std::optional<std::string> DisplaySession::real_backend_missing() {
    const auto port = reserve_local_port();
    if (!port) return "no free port for zelmo_backend";
    TestProcess probe(
        {ZELMO_BACKEND_BINARY, "--host", "127.0.0.1", "--port", std::to_string(port.value())},
        root() / "backend-probe.log");
    bool healthy = false, exited = false;
    wait_until(
        [&] {
            healthy = probe_health(port.value());
            // A wait of zero only asks whether the process has ended. A backend that stops at once
            // therefore ends the polling early instead of using up the 30 s.
            exited = !healthy && probe.wait_for_exit(0ms).has_value();
            return healthy || exited;
        },
        30s);
    if (healthy) return std::nullopt;
    return std::string("zelmo_backend does not answer GET /health (") +
           (exited ? "it exits at once" : "no answer in 30 s") + ")";
}

std::filesystem::path DisplaySession::screenshot(const std::string& name) {
    // Zero is never the id of an X window, so it can stand for the whole screen.
    return screenshot(name, 0);
}

std::filesystem::path DisplaySession::screenshot(const std::string& name, unsigned long window) {
    // GoogleTest has a current test only while one runs, so this must be called from within a
    // test. For suite Shell, test Opens and name "start" the file is shell-Shell-Opens-start.png.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto path = std::filesystem::path(ZELMO_TEST_ARTIFACTS) /
                      (std::string("shell-") + test->test_suite_name() + "-" + test->name() + "-" +
                       name + ".png");
    TestProcess import({"/usr/bin/import", "-display", display_name_, "-window",
                        window ? std::to_string(window) : std::string("root"), path.string()},
                       root() / "import.log");
    // An ASSERT cannot be used in a function that returns a value. After a failure the path is
    // still returned, and the pixel counters give -1 if no readable picture is there.
    EXPECT_TRUE(import.wait_for_exit(20s)) << "import did not finish";
    return path;
}

namespace {

// Calls the visitor with the picture's size and a test of each pixel against the colour.
template <typename Visit>
long with_pixels(const std::filesystem::path& picture, unsigned rgb, int tolerance,
                 const Visit& visit) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    // Keeps an unreadable picture apart from one without a match, which gives 0.
    if (!pixbuf) return -1;
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // Splits 0xRRGGBB into its channels: 0xFF8000 becomes 255, 128 and 0.
    const int want[3] = {int((rgb >> 16) & 0xFF), int((rgb >> 8) & 0xFF), int(rgb & 0xFF)};
    const auto matches = [&](int column, int row) {
        // Rows can be padded, so they are stride bytes apart and not width * channels. With four
        // channels the last one is alpha, which the comparison leaves out.
        const guchar* pixel = pixels + row * stride + column * channels;
        return std::abs(pixel[0] - want[0]) <= tolerance &&
               std::abs(pixel[1] - want[1]) <= tolerance &&
               std::abs(pixel[2] - want[2]) <= tolerance;
    };
    // The visitor runs while the pixbuf is alive, because matches reads straight from its memory.
    const long result = visit(width, height, matches);
    g_object_unref(pixbuf);
    return result;
}

}  // namespace

long DisplaySession::count_pixels(const std::filesystem::path& picture, unsigned rgb,
                                  int tolerance) {
    return with_pixels(picture, rgb, tolerance, [](int width, int height, const auto& matches) {
        long count = 0;
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) count += matches(column, row) ? 1 : 0;
        }
        return count;
    });
}

// Counts columns, not shapes: a box side two pixels wide adds 2.
long DisplaySession::count_vertical_lines(const std::filesystem::path& picture, unsigned rgb,
                                          int tolerance, int min_length) {
    return with_pixels(picture, rgb, tolerance, [&](int width, int height, const auto& matches) {
        long lines = 0;
        for (int column = 0; column < width; ++column) {
            int run = 0, longest = 0;
            for (int row = 0; row < height; ++row) {
                // A pixel that does not match resets the run, so gaps are not bridged. Runs of 3
                // and 5 in one column give a longest of 5, which counts once for a min_length of 5
                // and not at all for 6.
                run = matches(column, row) ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            lines += longest >= min_length ? 1 : 0;
        }
        return lines;
    });
}

}  // namespace zelmo::shell::testing
