#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace zelmo::shell::testing {

// A private desktop session for one test: an Xvfb display, a D-Bus session bus, XDG folders
// in a temporary folder, and a default handler for http, https, mailto and tel that records
// every address handed to it.
class DisplaySession : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Installs the shell with the given backend program beside it and starts it.
    std::unique_ptr<TestProcess> start_shell(const std::filesystem::path& backend,
                                             const std::string& log_name = "shell.log");

    // The visible main window, once it is mapped.
    std::optional<unsigned long> wait_for_main_window(std::chrono::milliseconds timeout);
    // A visible window with this title, such as a dialog of the shell.
    std::optional<unsigned long> wait_for_window(const std::string& title,
                                                 std::chrono::milliseconds timeout);
    // No window with this title is visible any more.
    bool wait_for_window_gone(const std::string& title, std::chrono::milliseconds timeout);
    // Asks the window to close, as a window manager's close button does.
    void close_window(unsigned long window);
    void click(int x, int y);
    // Presses keys as xdotool names them ("alt+Left", "BackSpace").
    void press_keys(const std::string& keys);
    // Presses a mouse button where the pointer is (8: the back button).
    void press_button(int button);
    // Types the text into the focused element, key by key.
    void type_text(const std::string& text);
    // Turns the mouse wheel over the point: button 4 scrolls up, 5 down.
    void turn_wheel(int x, int y, int button, int notches);

    // Why the real backend cannot serve the shell here, if it cannot: it does not answer its
    // health route when started on a free port.
    std::optional<std::string> real_backend_missing();

    // A picture of the whole screen, kept among the test artifacts (same name, same file).
    std::filesystem::path screenshot(const std::string& name);
    // A picture of one window only.
    std::filesystem::path screenshot(const std::string& name, unsigned long window);
    // How many pixels of the picture lie within tolerance of the colour.
    static long count_pixels(const std::filesystem::path& picture, unsigned rgb, int tolerance);
    // How many columns of the picture hold an unbroken vertical line of the colour at least
    // min_length pixels long, such as the side of a framed box.
    static long count_vertical_lines(const std::filesystem::path& picture, unsigned rgb,
                                     int tolerance, int min_length);

    std::vector<std::string> handed_over() const { return read_lines(root() / "handed-over"); }
    const std::filesystem::path& root() const { return temp_->path(); }
    std::filesystem::path data_home() const { return root() / "data"; }
    std::filesystem::path record() const { return root() / "backend-record"; }

  private:
    // Binds every character of the text that the keymap lacks to a spare key.
    void hold_in_keymap(const std::string& text);

    std::unique_ptr<TempDir> temp_;
    std::unique_ptr<TestProcess> xvfb_;
    std::unique_ptr<TestProcess> bus_;
    void* display_ = nullptr;  // the X connection of the test itself
    std::string display_name_;
};

}  // namespace zelmo::shell::testing
